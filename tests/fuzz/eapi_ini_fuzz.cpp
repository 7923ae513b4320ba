// Any bytes as an eapi connection file: sections or an error naming a line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/eapi/eapi_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = velkarin::devices::eapi::ParseIni(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok() && parsed.error().empty()) std::abort();
  return 0;
}
