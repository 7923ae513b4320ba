#pragma once
// The time card's temperature monitor: reads the sensor's lines from a
// serial port and publishes each reading with the frequency correction of
// the card's PHC. Made only when both the port and the PHC are there.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/config/config.h"
#include "core/logging/logger.h"
#include "devices/controller/external_device.h"
#include "devices/ocptap/phc.h"
#include "platform/serial_port.h"

namespace velkarin::devices::ocptap {

// Lines longer than this are dropped whole.
inline constexpr std::size_t kMaxLineLength = 256;

using PortOpener =
    std::function<base::Result<std::unique_ptr<platform::SerialPort>>(const std::string& path, std::int64_t baud)>;

struct OcpTapOptions {
  controller::MonitorEnvironment env;
  PortOpener open_port = platform::OpenSerialPort;
  PhcFinder find_phc = FindInterfacePHC;
};

// Every "." removed, then the trailing CR and LF; the rest is a signed
// decimal integer: "-1.25\r\n" -> -125.
base::Result<std::int64_t> ParseTemperatureLine(std::string_view line);

// Splits a byte stream into lines (without their line feed), dropping any
// line longer than kMaxLineLength.
class LineSplitter {
 public:
  void Feed(std::string_view bytes, const std::function<void(std::string_view line)>& on_line);

 private:
  std::string pending_;
  bool overlong_ = false;
};

class OcpTapDevice final : public controller::ExternaLDevice {
 public:
  OcpTapDevice(std::stop_token done, core::ExternalDevice config, std::unique_ptr<platform::SerialPort> port,
               std::unique_ptr<PhcClock> phc, OcpTapOptions options);
  // Reads until done fires; after a read error it waits a second.
  void Start() override;

 private:
  void OnLine(std::string_view line);

  core::ExternalDevice config_;
  std::string deviceName_;
  std::stop_token done_;
  std::unique_ptr<platform::SerialPort> serialPort_;
  std::unique_ptr<PhcClock> phcDevice_;
  OcpTapOptions options_;
};

// "%s/%s/%s" with vendor, device and interface.
std::string DeviceName(const core::ExternalDevice& config);

// Opens the port and finds the PHC; each failure is logged as an Error and
// gives "Unable to add external device for host: %s".
base::Result<std::unique_ptr<controller::ExternaLDevice>> NewDevice(std::stop_token done,
                                                                    const core::ExternalDevice& config,
                                                                    OcpTapOptions options = {});

}  // namespace velkarin::devices::ocptap
