/*
 * Watches one switch over eapi and publishes its PTP state. Start connects, obtains a JSON request
 * handle and then stays in the poller on the calling task until the stop token fires. Every tick
 * runs Poll, which either turns the two replies into a log entry or passes the error to
 * ReportFailure. failing_ and last_warning_ carry the failure state from one tick to the next.
 */
#include "devices/arista/device.h"

#include <fmt/format.h>

namespace velkarin::devices::arista {
namespace {
constexpr base::Duration kWarningInterval = base::kMinute;
}  // namespace

std::string transformClockId(std::string_view id) {
  // Strips a lower-case "0x" at the very front; an id without it loses its colons alone.
  if (id.starts_with("0x")) id.remove_prefix(2);
  std::string out;
  for (char c : id) {
    if (c != ':') out += c;
  }
  return out;
}

core::ExternalDeviceLogEntry EntryFrom(const std::string& host, const eapi::ShowPTP& ptp,
                                       const eapi::ShowHostname& hostname) {
  core::ExternalDeviceLogEntry e;
  e.Host = host;
  e.URI = hostname.Hostname;
  // Built from the two fields set just above: a switch configured as "lab" that calls itself "sw1"
  // shows as "sw1 (lab)".
  e.DisplayName = fmt::format("{} ({})", e.URI, e.Host);
  e.ClockID = transformClockId(ptp.PtpClockSummary.ClockIdentity);
  e.Protocol = "ptp-boundary";
  e.Type = "arista_eos";
  e.Offset = ptp.PtpClockSummary.OffsetFromMaster;
  e.OnewayDelay = ptp.PtpClockSummary.MeanPathDelay;
  e.MasterPorts = ptp.PtpClockSummary.NumberOfMasterPorts;
  e.SlavePorts = ptp.PtpClockSummary.NumberOfSlavePorts;
  e.GMClockID = transformClockId(ptp.PtpClockSummary.GmClockIdentity);
  for (const auto& [name, intf] : ptp.PtpIntfSummaries) e.Ports[name] = intf.PortState;
  return e;
}

AristaDevice::AristaDevice(std::stop_token done, core::ExternalDevice config, AristaOptions options)
    : config_(std::move(config)),
      done_(std::move(done)),
      options_(std::move(options)),
      logger_(fmt::format("ExternalDevice/arista_eos/{}", config_.host)) {
  // Replaces any stop token the caller put in the options, so connection and poller follow the
  // same one.
  options_.connection.stop = done_;
}

void AristaDevice::Start() {
  auto node = eapi::Connect(config_.transport, config_.host, config_.username, config_.password, config_.port,
                            options_.connection);
  // An error here or from GetHandle ends the monitor, as polling has not begun and nothing
  // retries. node stays in this frame while RunPoller runs, which keeps the pointer given to
  // GetHandle valid.
  if (!node.ok()) {
    logger_.Error(node.error());
    return;
  }
  auto handle = eapi::GetHandle(node->get(), "json");
  if (!handle.ok()) {
    logger_.Error(handle.error());
    return;
  }
  controller::RunPoller(options_.env, done_, [&] { Poll(*handle); });
}

void AristaDevice::Poll(eapi::EapiReqHandle& handle) {
  eapi::ShowPTP ptp;
  eapi::ShowHostname hostname;
  (void)eapi::AddCommand(&handle, &ptp);
  (void)eapi::AddCommand(&handle, &hostname);
  if (auto st = eapi::Call(&handle); !st.ok()) {
    ReportFailure(st.error());
    return;
  }
  // Ends the outage, so the next failure is logged at once, even within a minute of the last
  // warning.
  failing_ = false;
  EntryFrom(config_.host, ptp, hostname).Log(options_.env.Sink());
}

void AristaDevice::ReportFailure(const std::string& error) {
  const base::Duration now = options_.env.Time().Monotonic();
  // With failures every second from 10 s on, warnings come at 10 s and 70 s; those between only
  // keep failing_ set.
  if (!failing_ || now - last_warning_ >= kWarningInterval) {
    logger_.Warn(fmt::format("eapi call to {} failed: {}", config_.host, error));
    last_warning_ = now;
  }
  failing_ = true;
}

base::Result<std::unique_ptr<controller::ExternaLDevice>> NewDevice(std::stop_token done,
                                                                    const core::ExternalDevice& config,
                                                                    AristaOptions options) {
  return std::unique_ptr<controller::ExternaLDevice>(
      std::make_unique<AristaDevice>(std::move(done), config, std::move(options)));
}

}  // namespace velkarin::devices::arista
