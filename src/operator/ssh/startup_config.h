#pragma once
// The text of "show startup-config": the configuration as loaded, one line
// per node of its key tree, secrets masked.
#include <string>

#include "core/config/config.h"

namespace velkarin::operators::ssh {

std::string GenerateStartupConfig(const core::Config& config);

}  // namespace velkarin::operators::ssh
