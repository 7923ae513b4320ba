#pragma once
// Text that an SSH client chose (its banner, a user name) on its way to the
// log: control characters become "\xNN", one per byte, so that a client
// cannot end a log line early, move an operator's cursor or retitle the
// terminal that shows the log.
#include <string>
#include <string_view>

namespace velkarin::operators::ssh {

// Escapes C0 controls, DEL and the C1 controls (U+0080..U+009F, two bytes
// in UTF-8); every other byte passes unchanged.
std::string EscapeControls(std::string_view text);

}  // namespace velkarin::operators::ssh
