#include "gnss/osnma/context.h"

#include <algorithm>

namespace velkarin::gnss::osnma {

Context Context::WithTimeout(base::TimeBase& time, base::Duration timeout) const {
  return Context{stop, std::min(deadline, base::AddSaturated(time.Monotonic(), timeout))};
}

std::string Context::Err() const { return stop.stop_requested() ? "context canceled" : "context deadline exceeded"; }

StopAny::StopAny(std::initializer_list<std::stop_token> tokens) {
  for (const auto& t : tokens) callbacks_.push_back(std::make_unique<std::stop_callback<Fire>>(t, Fire{&source_}));
}

}  // namespace velkarin::gnss::osnma
