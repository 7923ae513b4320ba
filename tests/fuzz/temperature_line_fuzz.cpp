// Any bytes from a temperature sensor's port: split into lines of at most
// the limit, each parsed or refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/ocptap/device.h"
#include "fuzz_input.h"

VELKARIN_FUZZ_TARGET(temperature_line) {
  using namespace velkarin::devices::ocptap;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  LineSplitter splitter;
  // Fed in two pieces, so lines across reads are exercised too.
  const std::size_t half = size / 2;
  auto check = [](std::string_view line) {
    if (line.size() > kMaxLineLength) std::abort();
    auto v = ParseTemperatureLine(line);
    if (!v.ok() && v.error().empty()) std::abort();
  };
  splitter.Feed(bytes.substr(0, half), check);
  splitter.Feed(bytes.substr(half), check);
  (void)ParseTemperatureLine(bytes);
  return 0;
}
