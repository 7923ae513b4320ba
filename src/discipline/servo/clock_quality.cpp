/*
 * Derives the clock quality values from the elected time source and tells subscribers when they
 * have been refreshed. UpdateClockQuality calls Derive, stores the result under the lock and then
 * offers itself to each subscriber's channel, whose reader can fetch the values through the
 * getters. With automatic mode off, or without a candidate, the configured defaults are used
 * instead. One mutex guards the values, the subscriber map and the NMEA lookup, and it is released
 * before calling out to the lookup or the channels.
 */
#include "discipline/servo/clock_quality.h"

#include <arpa/inet.h>

#include <array>
#include <limits>
#include <utility>

#include "core/sources/protocols.h"

namespace velkarin::discipline::servo {

namespace {

// The bound is exclusive: an offset of exactly below_ns falls into the next row.
struct AccuracyRow {
  std::uint64_t below_ns;
  std::uint8_t code;
};

// Has to stay in ascending order, since AccuracyCode takes the first row whose bound exceeds the
// offset. The first three rows are used only for the 2019 standard, and the index 3 there depends
// on their number.
constexpr std::array<AccuracyRow, 21> kAccuracy{{
    {1, 0x1D},
    {2, 0x1E},
    {10, 0x1F},
    {25, 0x20},
    {100, 0x21},
    {250, 0x22},
    {1'000, 0x23},
    {2'500, 0x24},
    {10'000, 0x25},
    {25'000, 0x26},
    {100'000, 0x27},
    {250'000, 0x28},
    {1'000'000, 0x29},
    {2'500'000, 0x2A},
    {10'000'000, 0x2B},
    {25'000'000, 0x2C},
    {100'000'000, 0x2D},
    {250'000'000, 0x2E},
    {1'000'000'000, 0x2F},
    {10'000'000'000, 0x30},
    {std::numeric_limits<std::uint64_t>::max(), 0x31},
}};
// Needed only to give the function a final return: the largest magnitude, 2^63, is still below the
// last row's bound.
constexpr std::uint8_t kNoAccuracyRow = 0x31;

// A PPS candidate's time source and class by its external time stamp source.
struct PPSRow {
  int ext_ts_src;
  std::uint8_t time_source;
  std::uint8_t clock_class;
};
constexpr std::array<PPSRow, 6> kPPS{{
    {6, 0x10, 6},
    {5, 0x20, 6},
    {8, 0x10, 6},
    {7, 0xA0, 6},
    {3, 0xA0, 7},
    {4, 0x10, 7},
}};

constexpr std::uint8_t kNetworkClass = 248;

// |v| without overflow: the magnitude of INT64_MIN is representable unsigned.
std::uint64_t Magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Changes only what the protocol determines. A PPS source without a row, or an unlisted protocol,
// keeps the earlier time source and class, while the address is cleared first so that none lingers
// from a previous network source.
void ApplyTimeSource(const ElectionCandidate& c, ClockQualityValues& v) {
  v.SourceIP.clear();
  switch (c.Protocol) {
    case core::sources::kProtocolPPS:
      for (const PPSRow& row : kPPS) {
        if (row.ext_ts_src == c.ExtTsSrc) {
          v.TimeSource = row.time_source;
          v.ClockClass = row.clock_class;
          break;
        }
      }
      break;
    case core::sources::kProtocolPTP:
    case core::sources::kProtocolTessarin:
      v.TimeSource = 0x40;
      v.ClockClass = kNetworkClass;
      v.SourceIP = ParseURIAddress(c.URI);
      break;
    case core::sources::kProtocolNTP:
      v.TimeSource = 0x50;
      v.ClockClass = kNetworkClass;
      v.SourceIP = ParseURIAddress(c.URI);
      break;
    case core::sources::kProtocolNMEA:
      v.TimeSource = 0x39;
      v.ClockClass = kNetworkClass;
      break;
    default:
      break;
  }
}

}  // namespace

// Only numeric addresses are recognised, as inet_pton resolves no names; a host name gives an
// empty result. An IPv4 address comes back as four bytes in network order.
IPAddr ParseURIAddress(const std::string& uri) {
  const std::string host = uri.substr(0, uri.find(':'));
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, host.c_str(), buf.data()) == 1) return IPAddr(buf.begin(), buf.begin() + 4);
  if (inet_pton(AF_INET6, host.c_str(), buf.data()) == 1) return IPAddr(buf.begin(), buf.end());
  return {};
}

// For 1 ns the 2019 table answers 0x1E, because 1 is not below 1 but is below 2; otherwise the
// search starts at the 25 ns row and answers 0x20.
std::uint8_t AccuracyCode(std::int64_t offset_ns, bool using15882019) {
  const std::uint64_t magnitude = Magnitude(offset_ns);
  for (std::size_t row = using15882019 ? 0 : 3; row < kAccuracy.size(); ++row) {
    if (kAccuracy[row].below_ns > magnitude) return kAccuracy[row].code;
  }
  return kNoAccuracyRow;
}

ClockQuality::ClockQuality(const core::Config& config) {
  const auto& tuning = config.clock_sync.advanced.ptp_tuning;
  const auto& q = tuning.clock_quality;
  automatic_ = q.automatic;
  using15882019_ = tuning.ptp_standard == "1588-2019";
  // Each setting is cut to the width of its field, as the record holds it.
  defaults_.ClockClass = static_cast<std::uint8_t>(q.clock_class);
  defaults_.ClockAccuracy = static_cast<std::uint8_t>(q.accuracy);
  defaults_.OffsetScaledLogVariance = static_cast<std::uint16_t>(q.variance);
  defaults_.TimeSource = static_cast<std::uint8_t>(q.timesource);
  defaults_.Traceable = q.traceable;
  // Readers get the configured defaults until the first update.
  values_ = defaults_;
}

// Subscribing again under the same name returns the existing channel, so two users of one name
// would share its notifications.
std::shared_ptr<ClockQualityChannel> ClockQuality::Subscribe(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& slot = subscribers_[name];
  if (!slot) slot = std::make_shared<ClockQualityChannel>(0);
  return slot;
}

bool ClockQuality::Unsubscribe(const std::string& name) {
  std::lock_guard lock(mu_);
  return subscribers_.erase(name) > 0;
}

std::uint8_t ClockQuality::GetTimeSource() const {
  std::lock_guard lock(mu_);
  return values_.TimeSource;
}

IPAddr ClockQuality::GetSourceIPAddr() const {
  std::lock_guard lock(mu_);
  return values_.SourceIP;
}

std::uint8_t ClockQuality::GetClockClass(int /*ignored*/) const {
  std::lock_guard lock(mu_);
  return values_.ClockClass;
}

std::uint8_t ClockQuality::GetClockAccuracy() const {
  std::lock_guard lock(mu_);
  return values_.ClockAccuracy;
}

// Copies all fields under one lock; separate getter calls may straddle an update and mix old and
// new values.
ClockQualityValues ClockQuality::Get() const {
  std::lock_guard lock(mu_);
  return values_;
}

void ClockQuality::SetNMEALookup(NMEALookup lookup) {
  std::lock_guard lock(mu_);
  nmea_lookup_ = std::move(lookup);
}

ClockQualityValues ClockQuality::Derive(const ElectionCandidate* candidate) const {
  if (candidate == nullptr || !automatic_) return defaults_;
  ElectionCandidate c = *candidate;
  NMEALookup lookup;
  {
    std::lock_guard lock(mu_);
    lookup = nmea_lookup_;
  }
  // The lookup takes the offset store's lock: never under ours.
  if (lookup) {
    if (auto ext = lookup(c.LinkedDevice)) c.ExtTsSrc = *ext;
  }
  std::lock_guard lock(mu_);
  // Starts from the current values, so fields the source does not determine, such as the variance
  // and the traceable flag, carry over.
  ClockQualityValues v = values_;
  ApplyTimeSource(c, v);
  v.ClockAccuracy = AccuracyCode(c.Offset, using15882019_);
  return v;
}

void ClockQuality::UpdateClockQuality(const ElectionCandidate* candidate) {
  const ClockQualityValues v = Derive(candidate);
  std::vector<std::pair<std::string, std::shared_ptr<ClockQualityChannel>>> subscribers;
  {
    std::lock_guard lock(mu_);
    values_ = v;
    // The copied pointers keep each channel alive if its subscriber leaves during the sends, which
    // run without the lock.
    subscribers.assign(subscribers_.begin(), subscribers_.end());
  }
  for (auto& [name, channel] : subscribers) {
    // A notification that cannot be handed over at once is logged and dropped; the stored values
    // stay readable.
    if (!channel->TrySend(this)) logger_.Warn("unable to broadcast clock quality update to: " + name);
  }
}

}  // namespace velkarin::discipline::servo
