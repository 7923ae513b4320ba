#pragma once
#include <string>

#include "base/result.h"

namespace velkarin::base {

// Writes content to path so that a crash leaves either the old or the new
// complete file: a temporary file beside it with the given mode, flushed to
// disk, then renamed over the old file.
Status WriteFileAtomically(const std::string& path, const std::string& content, unsigned mode);

}  // namespace velkarin::base
