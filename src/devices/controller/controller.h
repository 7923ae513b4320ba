#pragma once
// The external-devices controller: one monitor per configured device of a
// known vendor, each on a task of its own until the done channel closes.
// Nothing a monitor measures steers the clock; monitors only publish.
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "core/config/config.h"
#include "devices/controller/external_device.h"

namespace velkarin::devices::controller {

using DeviceConstructor =
    std::function<base::Result<std::unique_ptr<ExternaLDevice>>(std::stop_token done, const core::ExternalDevice&)>;

struct Vendor {
  std::string_view name;  // matched exactly
  DeviceConstructor make;
};

// "arista_eos", "orolia_securesync", "ocptap_temperature_sensor_v1".
std::vector<Vendor> DefaultVendors(const MonitorEnvironment& env = {});

class Controller {
 public:
  Controller(std::stop_token done, std::vector<core::ExternalDevice> configured,
             std::vector<Vendor> vendors = DefaultVendors());
  // Waits for the monitors' tasks, which end once done has fired.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // loadConfig, then one task per monitor; returns at once.
  void Start();
  std::size_t DeviceCount() const { return devices_.size(); }

 private:
  void loadConfig();

  std::stop_token done_;
  std::vector<core::ExternalDevice> configured_;
  std::vector<Vendor> vendors_;
  std::vector<std::unique_ptr<ExternaLDevice>> devices_;
  std::vector<std::jthread> tasks_;
};

// Makes the process's controller once, over clock_sync.external_devices;
// later calls do nothing.
void NewController(std::stop_token done);
// The process's controller; null before NewController.
Controller* ControllerInstance();

}  // namespace velkarin::devices::controller
