// Process entry: registers the field asset, installs the subsystems' steps
// into the clock-sync controller and runs the framework host with the agent.
#include <cstdio>

#include "core/agent/velkarin.h"
#include "core/clocksync/controller.h"
#include "core/commands/command_registry.h"
#include "core/config/holders.h"
#include "core/events/event_fields.h"
#include "core/logging/logger.h"
#include "core/sources/store.h"
#include "devices/controller/controller.h"
#include "discipline/hostclocks/host_clock_controller.h"
#include "discipline/servo/commands.h"
#include "discipline/servo/controller.h"
#include "discipline/servo/servo.h"
#include "framework/assets.h"
#include "framework/common_fields.h"
#include "framework/host.h"
#include "gnss/osnma/controller.h"
#include "mesh/controller.h"
#include "mesh/peer_handler.h"
#include "operator/http/http_server.h"
#include "platform/http_client.h"
#include "ntp/agent_environment.h"
#include "ntp/controller.h"
#include "ptp/client/servo_link.h"
#include "ptp/commands/commands.h"
#include "ptp/commands/controller_engine.h"
#include "ptp/controller/controller.h"
#include "operator/ssh/ssh_server.h"

namespace {

// The mesh takes the PTP engine's clock identity and gives it the mesh
// domains, so it starts only once the PTP controller exists.
bool StartMesh(std::stop_token done) {
  // Both objects are reached through process-wide accessors, so this step keeps nothing itself and
  // reports by its return value whether the mesh was started.
  auto* ptp = velkarin::ptp::ControllerInstance();
  // Without a PTP controller there is no clock identity to hand over, so the step ends with false
  // before a mesh controller is made.
  if (ptp == nullptr) return false;
  velkarin::mesh::ControllerEnvironment env;
  env.clock_id = ptp->GetClockID();
  // The callback keeps the raw controller pointer, so the PTP controller must outlive the calls
  // the mesh makes through it.
  env.set_tessarin_domains = [ptp](std::set<std::uint8_t> domains) { ptp->SetTessarinDomains(std::move(domains)); };
  env.start_peer_handler = velkarin::mesh::StartProcessPeerHandler;
  env.registry = &velkarin::core::GetCommandRegistry();
  velkarin::mesh::NewController(done, std::move(env));
  auto* mesh = velkarin::mesh::ControllerInstance();
  // How NewController fared shows only in the instance read back here; a null one is reported as
  // false and nothing is started.
  if (mesh == nullptr) return false;
  mesh->Start();
  return true;
}

// Only fills in the callbacks and runs none of them. Each lambda looks up its store, servo or
// server when it is called, so building the table starts nothing.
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
  hooks.startup_checks.push_back(
      [](const velkarin::core::Config& config) { return velkarin::discipline::servo::CheckStartupSettings(config); });
  // The interface list is read at each check, not when the table is built, so the servers are
  // judged against the interfaces the host has at that time.
  hooks.refusals.push_back([](const velkarin::core::Config& config) {
    return velkarin::ntp::CheckServers(config, velkarin::platform::HostNetInterfaces());
  });
  hooks.startup_warnings.push_back(velkarin::ntp::SourceWarnings);
  // The returned reference is dropped; run_servo and the group offset lookup below reach the servo
  // through the same accessor.
  hooks.make_servo = [] { velkarin::discipline::servo::GetServo(); };
  hooks.run_servo = [](std::stop_token done) { velkarin::discipline::servo::GetServo().Run(done); };
  hooks.run_ssh = [](std::stop_token done) { velkarin::operators::ssh::GetSSHServerInstance().Run(done); };
  hooks.run_http = [](std::stop_token done) {
    // Asks the servo for its offsets on each call, so an answer does not freeze the values of the
    // moment the server was started.
    auto group_offset = [](const std::string& group) {
      using namespace velkarin::discipline::servo;
      return GetGroupOffset(GetServo().GetOffsets(), group);
    };
    velkarin::operators::http::GetHTTPServerInstance(group_offset).Run(done);
  };
  hooks.start_ptp = [](std::stop_token done) {
    velkarin::ptp::ControllerHooks ptp;
    ptp.subscribe_clock_quality = [](const std::string& name) {
      return velkarin::discipline::servo::GetServo().GetClockQuality().Subscribe(name);
    };
    // Hands out a pointer, not a copy, so PTP and the host clock controller work on one and the
    // same queue.
    ptp.tai_queue = [] { return &velkarin::discipline::hostclocks::GetController().GetTAINotificationChan(); };
    ptp.servo = velkarin::ptp::ProcessServoHooks();
    ptp.register_commands = [] {
      velkarin::ptp::commands::RegisterCliCommands(velkarin::core::GetCommandRegistry(),
                                                   velkarin::ptp::commands::ProcessEngine);
    };
    // Must come before ControllerInstance is used below. The hooks are moved in, so ptp has to be
    // complete by now and is not to be read afterwards.
    velkarin::ptp::NewController(done, GetStore().PTPPeerDelayMulticastEnabled(), GetStore().MulticastIfnames(),
                                 std::move(ptp));
    velkarin::ptp::ControllerInstance()->Start();
  };
  hooks.start_ntp = [](std::stop_token done) {
    velkarin::ntp::NewController(done, velkarin::ntp::AgentControllerEnvironment());
    velkarin::ntp::ControllerInstance()->Start();
  };
  hooks.start_tessarin = StartMesh;
  // An empty text means success and anything else is the error; start_osnma answers the same way.
  // This step only creates and files the controller, so it has to run before start_osnma.
  hooks.create_osnma = []() -> std::string {
    auto controller = velkarin::gnss::osnma::NewController(velkarin::core::AppConfig(),
                                                           velkarin::core::Logger("OSNMA/TrustBridge"));
    if (!controller) return controller.error();
    velkarin::gnss::osnma::SetCurrentController(std::move(controller.value()));
    return {};
  };
  hooks.start_osnma = [](std::stop_token done) -> std::string {
    auto controller = velkarin::gnss::osnma::CurrentController();
    if (!controller) return "trust bridge not initialized";
    if (auto st = controller->Start(); !st) return st.error();
    // Reached only after a successful Start, so a controller that failed to start is not tied to
    // the done token.
    velkarin::gnss::osnma::StopWhenDone(std::move(controller), done);
    return {};
  };
  return hooks;
}

}  // namespace

// RunHost comes last because its result becomes the exit code: the HTTP library, the asset and the
// hooks have to be in place before it is entered.
int main(int argc, char** argv) {
  velkarin::platform::InitHttpClientLibrary();
  // One asset: the framework's common field groups, then the agent's own.
  auto common = velkarin::framework::DecodeAsset(velkarin::framework::CommonFieldsAsset());
  if (!common) {
    std::fprintf(stderr, "error decoding asset velkarin: %s\n", common.error().c_str());
    return 1;
  }
  // No separator is put between the two texts, so the line break at the join has to come from one
  // of them.
  velkarin::framework::RegisterAssetText("velkarin", 50, "fields.yml",
                                         common.value() + std::string(velkarin::core::EventFieldsYaml()));
  velkarin::core::clocksync::SetControllerHooks(SubsystemSteps());
  return velkarin::framework::RunHost(argc, argv, velkarin::core::VelkarinSettings());
}
