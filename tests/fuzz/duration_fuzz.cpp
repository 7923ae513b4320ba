// Any text either fails to parse as a duration or reads back, through its
// standard text, as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/go_duration.h"
#include "fuzz_input.h"

VELKARIN_FUZZ_TARGET(duration) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = velkarin::base::ParseDuration(text);
  if (!parsed.ok()) {
    if (parsed.error().rfind("time: ", 0) != 0) std::abort();
    return 0;
  }
  const auto again = velkarin::base::ParseDuration(velkarin::base::FormatDuration(parsed.value()));
  if (!again.ok() || again.value() != parsed.value()) std::abort();
  return 0;
}
