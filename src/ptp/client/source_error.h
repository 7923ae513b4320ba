#pragma once
// The port's error of source (the spread of its recent offsets, which the
// mesh ranks peers by and the command line shows) and the text that names
// the port's upstream clock beside each TAI offset it reports. The port
// hands in what it holds, so these serve the load simulator too.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net_interfaces.h"
#include "ptp/client/offsets.h"
#include "ptp/common/fields.h"

namespace velkarin::ptp {

// 1e9 ns when the port has no store; otherwise the store's standard
// deviation of its last 100 unfiltered offsets (1e9 while there are none).
double GetErrorOfSource(Offsets* offsets);

// "%d: %.0f\r\n" for each of the 100 results, numbered from 0; all 0
// when the port has no store. The answer of "show ptp peer eos".
std::string GetStdDevResults(Offsets* offsets);

// "ptp:%d:%s:%s" of the domain, the master's address and its port identity;
// followed by "/" and the interface's name when an interface with the
// port's index exists.
std::string formatUpstreamClockSource(int domain, std::string_view remote_ip, const PortIDField& remote_port,
                                      int interface_index, const platform::NetInterfaces& interfaces);

}  // namespace velkarin::ptp
