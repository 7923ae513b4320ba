#pragma once
// A request's context: a stop token (cancellation) and an optional
// deadline on a time base, as the bridge's waits and requests take them.
#include <stop_token>
#include <string>

#include "base/time_base.h"

namespace velkarin::gnss::osnma {

struct Context {
  std::stop_token stop;
  base::Duration deadline = base::Duration::max();  // monotonic, on the bridge's time base

  // A child whose deadline is at most `timeout` from now.
  Context WithTimeout(base::TimeBase& time, base::Duration timeout) const;
  // "context canceled" once stopped, else "context deadline exceeded".
  std::string Err() const;
};

}  // namespace velkarin::gnss::osnma
