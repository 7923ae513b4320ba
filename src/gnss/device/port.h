#pragma once
// The byte stream to a receiver: a serial line in production, a
// pseudo-terminal or an in-memory pair in tests. Whole frames are written
// under the port's lock, so frames of several tasks never interleave.
#include "platform/serial_port.h"

namespace velkarin::gnss::device {

using ReceiverPort = platform::SerialPort;

}  // namespace velkarin::gnss::device
