#pragma once
// The agent's own event datagrams that asked for a transmit stamp and wait
// for it: the socket files each one as its batch send returns, and its
// reader takes it back when the stamp comes, so the datagram can go to its
// port instance as a transmission of the error queue. A stamp that never
// comes is forgotten after a second.
//
// Each record may name the counter of the port that sent it: a record
// displaced by a newer one, forgotten, or whose stamp cannot be used adds
// one there. It may also name the sink its sender takes it back through
// (ReportSink). Both are shared, so a port that goes away while its
// records wait leaves nothing behind that points at it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/udp_socket.h"
#include "ptp/sockets/report_sink.h"

namespace velkarin::ptp {

// Where a port counts its own transmissions whose stamp was lost.
using StampLossCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Adds one to the counter when there is one.
inline void CountLostStamp(const StampLossCounter& counter) {
  if (counter) counter->fetch_add(1, std::memory_order_relaxed);
}

// What a sender's stamped datagrams carry back: where a lost stamp counts,
// and the sink that takes them once stamped (none: the socket's report
// queue). Either may be empty; a counter alone converts to a route.
struct StampRoute {
  // NOLINTNEXTLINE(google-explicit-constructor)
  StampRoute(StampLossCounter lost_in = {}, std::shared_ptr<ReportSink> sink_to = {})
      : lost(std::move(lost_in)), sink(std::move(sink_to)) {}
  StampLossCounter lost;
  std::shared_ptr<ReportSink> sink;
};

class TransmitRecords {
 public:
  using Clock = std::chrono::steady_clock;
  // Records kept. A master side sends each interval's Syncs to all its
  // unicast clients in one burst, and on a busy host the reader may take
  // no stamp until the burst is out: the ring starts small and doubles
  // whenever a datagram's slot is still taken, up to kMostCapacity (four
  // times the default number of unicast subscribers); only then is the
  // oldest record in that slot displaced.
  static constexpr std::size_t kFirstCapacity = 512;
  static constexpr std::size_t kMostCapacity = 65536;
  // How far the kernel's counter may have slipped from ours (a batch that
  // failed part way) for a stamp still to find its record by its end.
  static constexpr std::uint32_t kSlipWindow = 64;
  static constexpr std::size_t kLargestDatagram = 128;
  static constexpr Clock::duration kForgetAfter = std::chrono::seconds(1);

  struct Record {
    std::uint32_t key = 0;
    bool used = false;
    std::uint8_t size = 0;
    std::array<std::uint8_t, kLargestDatagram> bytes{};
    platform::UdpAddress to{};
    Clock::time_point sent_at{};
    StampRoute route{};  // the sender's

    std::span<const std::uint8_t> Datagram() const { return {bytes.data(), size}; }
  };

  // Files the stamped datagrams among `sent`, whose keys run from
  // `first_key` in order, each on `route`. Returns the stamps this lost:
  // older records displaced (each counted in its own sender's counter) and
  // datagrams too long to file (counted in the route's).
  std::size_t Add(std::span<const platform::OutgoingDatagram> sent, std::uint32_t first_key, Clock::time_point now,
                  const StampRoute& route = {});
  // The record a stamp is for: the one filed under its key when its
  // datagram ends the stamped packet, else (the kernel's counter slipped)
  // the one within kSlipWindow keys whose datagram does. None when no
  // record matches: a stamp whose record was displaced or forgotten costs
  // a look at a few slots, not at all of them.
  std::optional<Record> Take(const platform::TransmitStamp& stamp);
  // Forgets records older than kForgetAfter, counting each as lost;
  // returns how many.
  std::size_t Expire(Clock::time_point now);
  std::size_t Waiting() const { return waiting_; }
  std::size_t Capacity() const { return slots_.size(); }

 private:
  // Both capacities are powers of two, so a key's slot stays the same when
  // the counter wraps.
  Record* Slot(std::uint32_t key) { return &slots_[key % slots_.size()]; }
  // The slot for a new record of `key`, after the ring has doubled as long
  // as that slot is taken and it may.
  Record& FreeSlotFor(std::uint32_t key);
  // Doubles the ring; the waiting records keep distinct slots.
  void Grow();
  std::optional<Record> Release(Record& record);
  // Drops a record whose stamp will not be used and counts it lost.
  void Forget(Record& record);

  std::vector<Record> slots_;  // kFirstCapacity entries at first use, then as grown
  std::size_t waiting_ = 0;
};

}  // namespace velkarin::ptp
