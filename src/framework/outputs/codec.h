#pragma once
// The text of an event as the outputs write it: one JSON object with
// "@timestamp" (RFC 3339 in UTC with nine fraction digits) first, then the
// field map.
#include <nlohmann/json.hpp>

#include <string>

#include "base/time.h"

namespace velkarin::framework::outputs {

// Appends the event's document and a line end to `out`. An "@timestamp" key
// in the field map is removed first: the event's own time stamp is the one
// written. Text that is not valid UTF-8 is replaced, never an error.
void AppendDocument(base::WallTime timestamp, nlohmann::json& fields, bool pretty,
                    std::string& out);

}  // namespace velkarin::framework::outputs
