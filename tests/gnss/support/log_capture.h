#pragma once
// The GNSS tests capture log lines as the core tests do.
#include "core/support/log_capture.h"

namespace velkarin::gnss::testing {

using core::testing::LogCapture;
using core::testing::LogLine;

}  // namespace velkarin::gnss::testing
