#pragma once
// The clock quality this host announces when it serves time: the PTP clock
// class, accuracy, variance, time source and traceable flag of its Announce
// messages and, through the time source and source address, the stratum and
// reference identifier of its NTP replies. Subscribers register by name and
// are offered each change on a rendezvous channel; a subscriber that is not
// waiting at that moment misses it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "core/config/config.h"
#include "core/logging/logger.h"

namespace velkarin::discipline::servo {

// An address: 4 bytes for IPv4, 16 for IPv6, empty for none.
using IPAddr = std::vector<std::uint8_t>;

// The text before the first colon of a URI as an address; empty when it is
// not one.
IPAddr ParseURIAddress(const std::string& uri);

// A time source from which the quality can be derived.
struct ElectionCandidate {
  int Protocol = 0;
  int Priority = 0;
  std::string Device;
  std::string URI;
  std::int64_t Offset = 0;  // ns
  std::string LinkedDevice;
  int ExtTsSrc = 0;
};

// The announced values, copied out under the lock.
struct ClockQualityValues {
  std::uint8_t ClockClass = 0;
  std::uint8_t ClockAccuracy = 0;
  std::uint16_t OffsetScaledLogVariance = 0;
  std::uint8_t TimeSource = 0;
  bool Traceable = false;
  bool PTPTimescale = false;  // neither set nor read
  IPAddr SourceIP;

  bool operator==(const ClockQualityValues&) const = default;
};

// The accuracy code of an offset (by its magnitude); the search starts at
// row 0 under 1588-2019, else at row 3.
std::uint8_t AccuracyCode(std::int64_t offset_ns, bool using15882019);

class ClockQuality;
using ClockQualityChannel = base::Channel<ClockQuality*>;

class ClockQuality {
 public:
  // The external time stamp source of the NMEA source linked to a device,
  // when there is one.
  using NMEALookup = std::function<std::optional<int>(const std::string& linked_device)>;

  explicit ClockQuality(const core::Config& config);
  ClockQuality(const ClockQuality&) = delete;
  ClockQuality& operator=(const ClockQuality&) = delete;

  // The queue registered under the name, or a new rendezvous queue.
  std::shared_ptr<ClockQualityChannel> Subscribe(const std::string& name);
  // Removes the named queue; false when the name is unknown.
  bool Unsubscribe(const std::string& name);

  std::uint8_t GetTimeSource() const;
  IPAddr GetSourceIPAddr() const;
  std::uint8_t GetClockClass(int ignored = 0) const;
  std::uint8_t GetClockAccuracy() const;
  ClockQualityValues Get() const;

  void SetNMEALookup(NMEALookup lookup);
  // What UpdateClockQuality would announce for the candidate (none: the
  // defaults), without changing anything.
  ClockQualityValues Derive(const ElectionCandidate* candidate) const;
  // Derives the quality and offers it to every subscriber without waiting.
  void UpdateClockQuality(const ElectionCandidate* candidate);

 private:
  ClockQualityValues Defaults() const;
  ClockQualityValues DeriveLocked(const ElectionCandidate* candidate) const;

  core::Logger logger_{"Servo/ClockQuality"};
  bool automatic_;
  bool using15882019_;
  ClockQualityValues defaults_;
  mutable std::mutex mu_;  // the values and the subscriber map
  ClockQualityValues values_;
  std::map<std::string, std::shared_ptr<ClockQualityChannel>> subscribers_;
  NMEALookup nmea_lookup_;
};

}  // namespace velkarin::discipline::servo
