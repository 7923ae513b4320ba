#include "ptp/sockets/transmit_records.h"

#include <algorithm>
#include <utility>

namespace velkarin::ptp {

std::size_t TransmitRecords::Add(std::span<const platform::OutgoingDatagram> sent, std::uint32_t first_key,
                                 Clock::time_point now, const StampLossCounter& lost) {
  if (slots_.empty()) slots_.resize(kCapacity);
  Grow(static_cast<std::size_t>(
      std::count_if(sent.begin(), sent.end(), [](const platform::OutgoingDatagram& d) { return d.stamp; })));
  std::size_t lost_now = 0;
  std::uint32_t key = first_key;
  for (const platform::OutgoingDatagram& d : sent) {
    if (!d.stamp) continue;
    Record& slot = *Slot(key);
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
      slot.lost = lost;
      slot.used = true;
      ++waiting_;
    } else {
      // Its stamp would find no record: lost from the start.
      CountLostStamp(lost);
      ++lost_now;
    }
    ++key;
  }
  return lost_now;
}

void TransmitRecords::Grow(std::size_t more) {
  std::size_t size = slots_.size();
  while (size < kMostRecords && 2 * (waiting_ + more) > size) size *= 2;
  if (size == slots_.size()) return;
  std::vector<Record> old = std::exchange(slots_, std::vector<Record>(size));
  for (Record& record : old) {
    if (record.used) *Slot(record.key) = record;
  }
}

std::optional<TransmitRecords::Record> TransmitRecords::Release(Record& record) {
  record.used = false;
  --waiting_;
  std::optional<Record> taken(std::move(record));
  record.lost.reset();
  return taken;
}

void TransmitRecords::Forget(Record& record) {
  record.used = false;
  --waiting_;
  CountLostStamp(record.lost);
  record.lost.reset();
}

std::optional<TransmitRecords::Record> TransmitRecords::Take(const platform::TransmitStamp& stamp) {
  if (waiting_ == 0) return std::nullopt;
  Record& filed = *Slot(stamp.key);
  if (filed.used && filed.key == stamp.key && stamp.Ends(filed.Datagram())) return Release(filed);
  for (std::uint32_t slip = 1; slip <= kSlipWindow; ++slip) {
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
    if (record.used && now - record.sent_at > kForgetAfter) {
      Forget(record);
      ++forgotten;
    }
  }
  return forgotten;
}

}  // namespace velkarin::ptp
