#pragma once
// The device behind a host clock. On platforms with network-card hardware
// clocks it would be a precision hardware clock; here the only device is the
// one that stands for the system clock, and every operation that needs
// hardware answers a fixed value.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace velkarin::discipline::phc {

// The time-stamping capability record of a network interface, in the Linux
// ethtool layout.
struct EthtoolTsInfo {
  std::uint32_t cmd = 0;
  std::uint32_t so_timestamping = 0;
  std::int32_t Phc_index = 0;
  std::uint32_t tx_types = 0;
  std::array<std::uint32_t, 3> tx_reserved{};
  std::uint32_t rx_filters = 0;
  std::array<std::uint32_t, 3> rx_reserved{};
};

// Where the network interfaces' device trees live.
inline constexpr std::string_view kSysClassNet = "/sys/class/net";

struct PHCDevice {
  std::int32_t Phc_index = 0;
  std::vector<std::string> Interface_name;  // the first is the device's name
  std::int32_t Fd = 0;
  std::uint32_t ClockID = 0;  // the clock argument of the clock-adjustment calls
  EthtoolTsInfo PhcTsInfo;

  std::uint32_t GetDeviceClockID() const { return ClockID; }
  // The first name; empty for a device without names.
  std::string GetDeviceName() const;
  const std::vector<std::string>& GetDeviceNames() const { return Interface_name; }
  bool DoesDeviceHaveName(std::string_view /*name*/) const { return true; }
  // ppb; 0 = no limit of the device's own.
  std::int64_t GetMaxAdjust() const { return 0; }
  // (offset, found)
  std::pair<base::Duration, bool> DeterminePHCOffset() const { return {base::Duration{0}, false}; }
  base::Status EnableHWTSTAMP() const;
  bool IsHWTSEnabled() const { return false; }
  bool IsUsingPPSOffsetStrategy() const { return false; }
  int GetID() const { return 0; }
  bool IsVelkarinHardware() const { return false; }

  // Switches the periodic output of an E810 card's channel on (a pulse each
  // second) or off, through "<root>/<name>/device/ptp/ptp0/period". Answers
  // what happened, as a text.
  std::string SetSysfsE810PPS(int channel, bool enable, std::string_view sysfs_root = kSysClassNet) const;
};

// The system clock's device: the single name "system", clock id 0 and a
// capability record with PHC index -1.
PHCDevice NewSystemClockDevice();

}  // namespace velkarin::discipline::phc
