#pragma once
// The switch monitor: once a second it asks a switch for "show ptp" and
// "show hostname" through the eapi client and publishes what they say as a
// clock_sync.external_device entry. A failed call publishes nothing (an
// empty entry would read as perfect sync); it is logged at the first
// failure and at most once a minute while the switch stays unreachable.
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/config/config.h"
#include "core/events/external_device_log_entries.h"
#include "core/logging/logger.h"
#include "devices/controller/external_device.h"
#include "devices/eapi/eapi.h"
#include "devices/eapi/module.h"

namespace velkarin::devices::arista {

struct AristaOptions {
  controller::MonitorEnvironment env;
  eapi::ConnectionOptions connection;  // its stop token is the done channel
};

// "0x00:1C:73:ff:fe:00:00:01" -> "001C73fffe000001": a leading "0x" and
// every ":" removed, letter case kept.
std::string transformClockId(std::string_view id);

// The entry a successful poll publishes.
core::ExternalDeviceLogEntry EntryFrom(const std::string& host, const eapi::ShowPTP& ptp,
                                       const eapi::ShowHostname& hostname);

class AristaDevice final : public controller::ExternaLDevice {
 public:
  AristaDevice(std::stop_token done, core::ExternalDevice config, AristaOptions options = {});
  void Start() override;

 private:
  void Poll(eapi::EapiReqHandle& handle);
  void ReportFailure(const std::string& error);

  core::ExternalDevice config_;
  std::stop_token done_;
  AristaOptions options_;
  core::Logger logger_;
  bool failing_ = false;
  base::Duration last_warning_{0};
};

base::Result<std::unique_ptr<controller::ExternaLDevice>> NewDevice(std::stop_token done,
                                                                    const core::ExternalDevice& config,
                                                                    AristaOptions options = {});

}  // namespace velkarin::devices::arista
