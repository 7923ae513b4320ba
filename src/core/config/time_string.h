#pragma once
// The one reader of the configuration's duration texts.
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace velkarin::core {

// "2d" is two whole days; anything else is read in the standard duration
// syntax ("500ms", "1h30m", "-1m"). Errors: "time string is empty", and
// "time string is not valid: <text>" for a text the syntax refuses, for a
// zero duration outside the day form, and for a day count too large for a
// duration.
base::Result<base::Duration> ParseTimeString(std::string_view text);

}  // namespace velkarin::core
