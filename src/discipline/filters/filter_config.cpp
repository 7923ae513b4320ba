#include "discipline/filters/filter_config.h"

namespace velkarin::discipline {

std::optional<FilterConfig> NewFilterConfig(int type, bool enabled) {
  switch (type) {
    case kFilterStrict: return FilterConfig{type, 100, 3.0, 89, 10, enabled};
    case kFilterHostClock: return FilterConfig{type, 20, 3.0, 17, 2, enabled};
    case kFilterModerate: return FilterConfig{type, 100, 10.0, 89, 10, enabled};
    // The relaxed window is twice as long, but its order statistics stay at
    // the same places as the strict one's.
    case kFilterRelaxed: return FilterConfig{type, 200, 30.0, 89, 10, enabled};
    default: return std::nullopt;
  }
}

}  // namespace velkarin::discipline
