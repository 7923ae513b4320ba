#include "core/logging/syslog.h"

namespace velkarin::core {

void StartSyslogClient() {}

}  // namespace velkarin::core
