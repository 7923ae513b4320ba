#pragma once
// The field definitions of the agent's own events, everything under
// clock_sync, one group per event type, in the layout of the framework's
// field-definition asset (a YAML list of groups, each with its fields by
// full dotted name).
#include <string_view>

namespace velkarin::core {

std::string_view EventFieldsYaml();

}  // namespace velkarin::core
