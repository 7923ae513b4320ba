#pragma once
// One published event: a time stamp and a field map.
#include <nlohmann/json.hpp>

#include "base/time.h"

namespace velkarin::framework {

struct Event {
  base::WallTime timestamp;
  nlohmann::json fields = nlohmann::json::object();
};

}  // namespace velkarin::framework
