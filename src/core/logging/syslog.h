#pragma once

namespace velkarin::core {

// The syslog keys are accepted, but no syslog client runs on this platform:
// this returns at once and sends nothing.
void StartSyslogClient();

}  // namespace velkarin::core
