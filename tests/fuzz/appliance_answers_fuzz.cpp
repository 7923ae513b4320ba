// Any bytes as each of the appliance's answers: every decoder gives a
// record or an error text, and the entry parts build from any record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/orolia/device.h"
#include "fuzz_input.h"

namespace {

template <class R>
void Check(const R& r) {
  if (!r.ok() && r.error().empty()) std::abort();
}

}  // namespace

VELKARIN_FUZZ_TARGET(appliance_answers) {
  using namespace velkarin::devices::orolia;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Check(DecodeAuthResponse(body));
  Check(DecodeFeaturesResponse(body));
  Check(DecodeEthernetServiceSettings(body));
  auto osc = DecodeOscillatorStatus(body);
  Check(osc);
  if (osc.ok()) {
    for (const auto& s : osc.value()) (void)OscillatorFrom(s);
  }
  auto ptp = DecodePTPGbStatus(body);
  Check(ptp);
  if (ptp.ok()) {
    for (const auto& s : ptp.value()) (void)PTPFrom(s);
  }
  auto gnss = DecodeGNSSStatus(body);
  Check(gnss);
  if (gnss.ok()) {
    for (const auto& s : gnss.value()) (void)GNSSFrom(s);
  }
  return 0;
}
