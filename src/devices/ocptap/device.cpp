/*
 * Turns the bytes of a serial port into temperature readings paired with a clock's frequency.
 * NewDevice opens the port, then the PHC, and hands both to the device, which owns them from then
 * on. Start is the read loop: LineSplitter joins the chunks into lines, and OnLine publishes one
 * entry for a line when both frequency and temperature could be read.
 */
#include "devices/ocptap/device.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/text.h"
#include "core/events/external_device_log_entries.h"

namespace velkarin::devices::ocptap {

// The dot is dropped, not interpreted, so the scale follows the number of decimals sent: "23.50"
// gives 2350 and "23.5" gives 235.
base::Result<std::int64_t> ParseTemperatureLine(std::string_view line) {
  std::string digits;
  for (char c : line) {
    if (c != '.') digits += c;
  }
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) digits.pop_back();
  return base::ParseInt64(digits);
}

// An unfinished line stays in pending_ between calls, so "2" followed by "3.5\n" arrives as one
// line "23.5". The view given to on_line points into pending_ and is valid only during that call.
void LineSplitter::Feed(std::string_view bytes, const std::function<void(std::string_view line)>& on_line) {
  for (char c : bytes) {
    if (c == '\n') {
      if (!overlong_) on_line(pending_);
      pending_.clear();
      overlong_ = false;
      continue;
    }
    if (overlong_) continue;
    pending_ += c;
    // A line of exactly 256 bytes passes; the 257th byte discards it, and the rest is skipped up
    // to the next line feed, which keeps pending_ bounded.
    if (pending_.size() > kMaxLineLength) {
      pending_.clear();
      overlong_ = true;
    }
  }
}

std::string DeviceName(const core::ExternalDevice& config) {
  return fmt::format("{}/{}/{}", config.vendor, config.device, config.interface);
}

// deviceName_ is built from config_, not from the moved-from parameter, so config_ must stay
// declared before it.
OcpTapDevice::OcpTapDevice(std::stop_token done, core::ExternalDevice config,
                           std::unique_ptr<platform::SerialPort> port, std::unique_ptr<PhcClock> phc,
                           OcpTapOptions options)
    : config_(std::move(config)),
      deviceName_(DeviceName(config_)),
      done_(std::move(done)),
      serialPort_(std::move(port)),
      phcDevice_(std::move(phc)),
      options_(std::move(options)) {}

void OcpTapDevice::Start() {
  LineSplitter lines;
  std::uint8_t buf[256];
  while (!done_.stop_requested()) {
    auto n = serialPort_->Read(buf, done_);
    if (!n.ok()) {
      // A port that keeps failing is tried once a second, not in a loop.
      options_.env.Time().SleepFor(base::kSecond, done_);
      continue;
    }
    // Zero bytes without an error end the loop, whereas an error is retried.
    if (*n == 0) break;
    lines.Feed(std::string_view(reinterpret_cast<const char*>(buf), *n), [this](std::string_view l) { OnLine(l); });
  }
}

void OcpTapDevice::OnLine(std::string_view line) {
  // A line is dropped without a log message when either value is unavailable.
  auto frequency = phcDevice_->FrequencyPPB();
  if (!frequency.ok()) return;
  auto temperature = ParseTemperatureLine(line);
  if (!temperature.ok()) return;
  core::ExternalDeviceOcpTapTempSensorLogEntry entry;
  entry.DeviceName = deviceName_;
  entry.SerialPortPath = config_.device;
  entry.Iface = config_.interface;
  entry.Temperature = *temperature;
  entry.Frequency = *frequency;
  options_.env.PublishOnPool([entry](core::EventSink& sink) { entry.Log(sink); });
}

base::Result<std::unique_ptr<controller::ExternaLDevice>> NewDevice(std::stop_token done,
                                                                    const core::ExternalDevice& config,
                                                                    OcpTapOptions options) {
  const core::Logger logger(fmt::format("ExternalDevice/{}", DeviceName(config)));
  // Both failures return this same text; the cause goes only to the log.
  const auto refused = base::MakeError(fmt::format("Unable to add external device for host: {}", config.host));
  auto port = options.open_port(config.device, config.baud);
  if (!port.ok()) {
    logger.Error(fmt::format("Unable to open serial port {} at {} baud", config.device, config.baud));
    return refused;
  }
  auto phc = options.find_phc(config.interface);
  if (!phc.ok()) {
    logger.Error(fmt::format("Unable to find PHC for interface {}", config.interface));
    return refused;  // the port closes with it
  }
  return std::unique_ptr<controller::ExternaLDevice>(std::make_unique<OcpTapDevice>(
      std::move(done), config, std::move(*port), std::move(*phc), std::move(options)));
}

}  // namespace velkarin::devices::ocptap
