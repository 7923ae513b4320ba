/*
 * Turns a configuration text into a duration along one of two paths, chosen by its last character:
 * a trailing "d" means a whole number of days, and everything else goes to the general duration
 * parser. Both paths report a refused text through the same error, which quotes it as written.
 */
#include "core/config/time_string.h"

#include <chrono>
#include <string>

#include "base/go_duration.h"
#include "base/text.h"

namespace velkarin::core {

base::Result<base::Duration> ParseTimeString(std::string_view text) {
  if (text.empty()) return base::MakeError("time string is empty");
  const auto invalid = [text] { return base::MakeError("time string is not valid: " + std::string(text)); };
  // Days are handled first, by an integer parse of what precedes the "d": "2d" gives 2 × 24 h = 48
  // h, while "1.5d" is refused because the count must be an integer. "0d" yields a zero duration,
  // since the zero check below applies to the other path only.
  if (text.back() == 'd') {
    auto days = base::ParseInt64(text.substr(0, text.size() - 1));
    if (!days) return invalid();
    // A count of days too large for a duration is refused, not wrapped.
    auto total = base::MultiplyDuration(days.value(), std::chrono::hours(24));
    if (!total) return invalid();
    return *total;
  }
  auto read = base::ParseDuration(text);
  // The failure test must come first, as value() is only meaningful after a successful parse. A
  // text such as "0s" parses but is refused here.
  if (!read || read.value() == base::Duration::zero()) return invalid();
  return read.value();
}

}  // namespace velkarin::core
