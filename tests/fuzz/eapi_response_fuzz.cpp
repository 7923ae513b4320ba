// Any bytes as a switch's answer body: decoded as a JSON-RPC response, each
// result into the typed show records. Either an error text or records,
// never a crash; a refused answer always says why.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/eapi/eapi.h"
#include "devices/eapi/module.h"
#include "fuzz_input.h"

VELKARIN_FUZZ_TARGET(eapi_response) {
  using namespace velkarin::devices::eapi;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto response = DecodeJSONRPCResponse(body);
  if (!response.ok()) {
    if (response.error().empty()) std::abort();
    return 0;
  }
  for (const auto& result : response.value().result) {
    ShowPTP ptp;
    ShowHostname host;
    const auto a = ptp.Decode(result);
    const auto b = host.Decode(result);
    if ((!a.ok() && a.error().empty()) || (!b.ok() && b.error().empty())) std::abort();
  }
  return 0;
}
