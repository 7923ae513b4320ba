#pragma once
// The address texts both operator servers log: host and port joined as the
// dialers and listeners of the original program join them.
#include <cstdint>
#include <string>
#include <string_view>

namespace velkarin::operators {

// "host:port", or "[host]:port" when the host is an IPv6 literal (it holds a
// colon), so the text can be read back.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// The system's text for an error number, starting lower-case
// ("address already in use").
std::string SystemErrorText(int error_number);

}  // namespace velkarin::operators
