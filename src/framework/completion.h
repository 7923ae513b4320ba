#pragma once
#include <string>

namespace velkarin::framework {

// A completion script for bash or zsh covering the verbs and flags.
std::string CompletionScript(const std::string& shell, const std::string& program);

}  // namespace velkarin::framework
