#include "operator/listen_address.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

namespace velkarin::operators {

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string SystemErrorText(int error_number) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not be buf.
  std::string text = strerror_r(error_number, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace velkarin::operators
