/*
 * Matches transmit stamps to copies of the datagrams that asked for them, in a ring indexed by key
 * modulo its size. Add files the copies, Take finds and frees the one a stamp belongs to, and
 * Expire drops those that waited too long. Nothing here locks, so callers must serialize these
 * calls.
 */
#include "ptp/sockets/transmit_records.h"

#include <algorithm>

namespace velkarin::ptp {

std::size_t TransmitRecords::Add(std::span<const platform::OutgoingDatagram> sent, std::uint32_t first_key,
                                 Clock::time_point now, const StampRoute& route) {
  if (slots_.empty()) slots_.resize(kFirstCapacity);
  std::size_t lost_now = 0;
  std::uint32_t key = first_key;
  for (const platform::OutgoingDatagram& d : sent) {
    if (!d.stamp) continue;
    Record& slot = FreeSlotFor(key);
    if (slot.used) {
      Forget(slot);
      ++lost_now;
    }
    if (d.data.size() <= kLargestDatagram) {
      slot.key = key;
      slot.size = static_cast<std::uint8_t>(d.data.size());
      std::copy(d.data.begin(), d.data.end(), slot.bytes.begin());
      slot.to = d.to;
      slot.sent_at = now;
      slot.route = route;
      slot.used = true;
      ++waiting_;
    } else {
      // Its stamp would find no record: lost from the start.
      CountLostStamp(route.lost);
      ++lost_now;
    }
    // A datagram too long to file still uses up its key, which keeps the later keys in step.
    ++key;
  }
  return lost_now;
}

// Keys 5 and 517 collide in 512 slots; after one doubling 517 has slot 517 to itself.
TransmitRecords::Record& TransmitRecords::FreeSlotFor(std::uint32_t key) {
  while (Slot(key)->used && slots_.size() < kMostCapacity) Grow();
  return *Slot(key);
}

void TransmitRecords::Grow() {
  std::vector<Record> grown(slots_.size() * 2);
  // Keys distinct modulo the old size are distinct modulo twice it.
  for (Record& record : slots_) {
    if (record.used) grown[record.key % grown.size()] = std::move(record);
  }
  slots_ = std::move(grown);
}

std::optional<TransmitRecords::Record> TransmitRecords::Release(Record& record) {
  record.used = false;
  --waiting_;
  std::optional<Record> taken(std::move(record));
  record.route = {};
  return taken;
}

void TransmitRecords::Forget(Record& record) {
  record.used = false;
  --waiting_;
  // Counted before the route is cleared, since the route holds the counter.
  CountLostStamp(record.route.lost);
  record.route = {};
}

std::optional<TransmitRecords::Record> TransmitRecords::Take(const platform::TransmitStamp& stamp) {
  // Also keeps Slot from taking a remainder by zero before the first Add.
  if (waiting_ == 0) return std::nullopt;
  Record& filed = *Slot(stamp.key);
  if (filed.used && filed.key == stamp.key && stamp.Ends(filed.Datagram())) return Release(filed);
  for (std::uint32_t slip = 1; slip <= kSlipWindow; ++slip) {
    // Nearest keys come first, and unsigned wrap is fine: key 0 less 1 is 4294967295, slot 511 of
    // 512.
    for (const std::uint32_t key : {stamp.key + slip, stamp.key - slip}) {
      Record& record = *Slot(key);
      if (record.used && record.key == key && stamp.Ends(record.Datagram())) return Release(record);
    }
  }
  return std::nullopt;
}

std::size_t TransmitRecords::Expire(Clock::time_point now) {
  if (waiting_ == 0) return 0;
  std::size_t forgotten = 0;
  for (Record& record : slots_) {
    // A record exactly kForgetAfter old stays for the next call.
    if (record.used && now - record.sent_at > kForgetAfter) {
      Forget(record);
      ++forgotten;
    }
  }
  return forgotten;
}

}  // namespace velkarin::ptp
