/*
 * Narrows a context for one step of work and words why a wait ended.
 */
#include "gnss/osnma/context.h"

#include <algorithm>

namespace velkarin::gnss::osnma {

Context Context::WithTimeout(base::TimeBase& time, base::Duration timeout) const {
  // Under a parent with 2 s left, a 5 s timeout still ends after 2 s; the saturating add keeps a
  // huge timeout from wrapping.
  return Context{stop, std::min(deadline, base::AddSaturated(time.Monotonic(), timeout))};
}

std::string Context::Err() const { return stop.stop_requested() ? "context canceled" : "context deadline exceeded"; }

}  // namespace velkarin::gnss::osnma
