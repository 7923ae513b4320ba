// Any bytes as an eapi connection file: sections or an error naming a line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/eapi/eapi_config.h"
#include "fuzz_input.h"

VELKARIN_FUZZ_TARGET(eapi_ini) {
  auto parsed = velkarin::devices::eapi::ParseIni(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok() && parsed.error().empty()) std::abort();
  return 0;
}
