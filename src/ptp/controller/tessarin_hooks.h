#pragma once
// The PTP engine's side of mesh feeds: the record that describes one feed
// as the mesh hands it over, and the text form of an error of source that
// the mesh and the operator listings share.
#include <cstdint>
#include <string>

#include "platform/udp_socket.h"
#include "ptp/common/fields.h"

namespace velkarin::ptp {

// One mesh feed.
struct TessarinSessionConfig {
  // 0: this agent is the client of the remote peer; 1: it serves the peer.
  int TessarinType = 0;
  std::uint8_t Domain = 0;
  PortIDField RemotePortID{};
  std::uint16_t LocalPortNumber = 0;
  platform::IPAddress LocalAddr{};
  platform::IPAddress RemoteAddr{};
  std::string RemoteName;
  std::string Iface;
  bool MonitorOnly = false;
  std::int8_t SyncInterval = 0;
  std::int8_t DelayReqInterval = 0;
  std::string RemoteID;
};

// The value rounded to a whole number (halves to even) without decimals,
// padded with blanks on the right to 11 characters; NaN and the
// infinities read "NaN", "+Inf" and "-Inf".
std::string FormatErrorOfSource(float error_of_source);

}  // namespace velkarin::ptp
