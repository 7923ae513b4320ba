// Process entry: registers the field asset, installs the subsystems' steps
// into the clock-sync controller and runs the framework host with the agent.
#include <cstdio>

#include "core/agent/velkarin.h"
#include "core/clocksync/controller.h"
#include "core/sources/store.h"
#include "devices/controller/controller.h"
#include "framework/assets.h"
#include "framework/common_fields.h"
#include "framework/host.h"
#include "platform/http_client.h"

namespace {

velkarin::core::clocksync::ControllerHooks SubsystemSteps() {
  using velkarin::core::sources::GetStore;
  velkarin::core::clocksync::ControllerHooks hooks;
  hooks.generate_time_sources = [] { GetStore().GenerateTimeSourcesFromConfig(); };
  hooks.protocol_enabled = [](int protocol) { return GetStore().ProtocolEnabled(protocol); };
  hooks.variant_enabled = [](int variant) { return GetStore().DeviceVariantEnabled(variant); };
  hooks.start_external_devices = [](std::stop_token done) {
    velkarin::devices::controller::NewController(done);
    velkarin::devices::controller::ControllerInstance()->Start();
  };
  return hooks;
}

}  // namespace

int main(int argc, char** argv) {
  velkarin::platform::InitHttpClientLibrary();
  auto st = velkarin::framework::RegisterAsset("velkarin", 50, "fields.yml",
                                               velkarin::framework::CommonFieldsAsset());
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  velkarin::core::clocksync::SetControllerHooks(SubsystemSteps());
  return velkarin::framework::RunHost(argc, argv, velkarin::core::VelkarinSettings());
}
