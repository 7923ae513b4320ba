#include "ptp/client/source_error.h"

#include <fmt/format.h>
#include <fmt/printf.h>

namespace velkarin::ptp {

double GetErrorOfSource(Offsets* offsets) {
  if (offsets == nullptr) return discipline::StdDev::kEmpty;
  return offsets->GetErrorOfSource();
}

std::string GetStdDevResults(Offsets* offsets) {
  std::vector<double> results(kErrorOfSourceSamples, 0.0);
  if (offsets != nullptr) results = offsets->GetErrorOfSourceResults();
  std::string out;
  for (std::size_t i = 0; i < results.size(); ++i) out += fmt::sprintf("%d: %.0f\r\n", i, results[i]);
  return out;
}

std::string formatUpstreamClockSource(int domain, std::string_view remote_ip, const PortIDField& remote_port,
                                      int interface_index, const platform::NetInterfaces& interfaces) {
  std::string text = fmt::format("ptp:{}:{}:{}", domain, remote_ip, remote_port.String());
  auto listed = interfaces.List();
  if (!listed.ok()) return text;
  for (const auto& interface : *listed) {
    if (interface.index == interface_index) return fmt::format("{}/{}", text, interface.name);
  }
  return text;
}

}  // namespace velkarin::ptp
