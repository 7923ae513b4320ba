#pragma once
// Aliases let a short YAML text stand for an enormous tree (each level
// repeating the one below), or for an endless one (an alias inside its own
// anchor). The parser keeps an alias as a reference, so the text loads at
// once; it is the expansion into the configuration that copies. This count
// runs over the parser's events before anything is copied.
#include <cstddef>
#include <string>

#include "base/result.h"

namespace velkarin::framework {

// Refuses the text's first document when, with every alias expanded, it
// holds more than max_nodes nodes ("the configuration is too large (aliases
// expand too far)"), or when an alias stands inside its own anchor ("key
// "..." is nested too deeply"). A text the parser refuses throws its
// YAML::Exception, as YAML::Load does.
base::Status CheckAliasExpansion(const std::string& text, std::size_t max_nodes);

}  // namespace velkarin::framework
