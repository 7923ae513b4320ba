/*
 * Matches configured devices to vendor constructors by name and runs every monitor it could make
 * on its own thread. Start first fills devices_ through loadConfig, then launches the tasks, and
 * all of them share the stop token given at construction. The process-wide instance is made by
 * NewController, which does not start it.
 */
#include "devices/controller/controller.h"

#include <mutex>

#include "core/config/holders.h"
#include "devices/arista/device.h"
#include "devices/ocptap/device.h"
#include "devices/orolia/device.h"

namespace velkarin::devices::controller {

std::vector<Vendor> DefaultVendors(const MonitorEnvironment& env) {
  return {
      {"arista_eos", [env](std::stop_token done, const core::ExternalDevice& config) {
         // env is captured by value, so the constructors stay usable after DefaultVendors returns.
         arista::AristaOptions options;
         options.env = env;
         return arista::NewDevice(std::move(done), config, std::move(options));
       }},
      {"orolia_securesync", [env](std::stop_token done, const core::ExternalDevice& config) {
         orolia::OroliaOptions options;
         options.env = env;
         return orolia::NewDevice(std::move(done), config, std::move(options));
       }},
      {"ocptap_temperature_sensor_v1", [env](std::stop_token done, const core::ExternalDevice& config) {
         ocptap::OcpTapOptions options;
         options.env = env;
         return ocptap::NewDevice(std::move(done), config, std::move(options));
       }},
  };
}

Controller::Controller(std::stop_token done, std::vector<core::ExternalDevice> configured, std::vector<Vendor> vendors)
    : done_(std::move(done)), configured_(std::move(configured)), vendors_(std::move(vendors)) {}

Controller::~Controller() = default;  // the tasks join, the monitors go after them

void Controller::loadConfig() {
  for (const auto& config : configured_) {
    for (const auto& vendor : vendors_) {
      // A device whose vendor matches no name is left out without a message, as is one whose
      // constructor fails.
      if (vendor.name != config.vendor) continue;
      auto device = vendor.make(done_, config);
      if (device.ok()) devices_.push_back(std::move(*device));
      break;
    }
  }
}

void Controller::Start() {
  // loadConfig appends to devices_, so Start is meant for a single call; DeviceCount is 0 before
  // it.
  loadConfig();
  for (auto& device : devices_) {
    // The task gets the monitor's own address, which does not depend on the loop variable or on
    // where devices_ stores its pointers.
    ExternaLDevice* d = device.get();
    tasks_.emplace_back([d] { d->Start(); });
  }
}

namespace {
std::once_flag made;
Controller* instance = nullptr;
}  // namespace

void NewController(std::stop_token done) {
  // The stop token of the first call is the one that counts.
  std::call_once(made, [&] { instance = new Controller(done, core::AppConfig().clock_sync.external_devices); });
}

Controller* ControllerInstance() { return instance; }

}  // namespace velkarin::devices::controller
