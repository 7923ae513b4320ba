#pragma once
// Datagrams the tick gathers for one socket and hands over a batch at a
// time, so that a timeslot of many subscribers costs a few system calls
// instead of one per datagram. The buffers are the batch's own and fixed:
// gathering allocates nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/udp_socket.h"
#include "ptp/sockets/ptp_socket.h"

namespace velkarin::ptp {

class SendBatch {
 public:
  static constexpr std::size_t kCapacity = platform::kSendBatchLimit;
  // Largest datagram it holds.
  static constexpr std::size_t kDatagramSize = 128;

  explicit SendBatch(PTPSocket* socket) : socket_(socket) {}
  // Where the marked datagrams come back and count a lost transmit stamp.
  void RouteStamps(StampRoute route) { route_ = std::move(route); }
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // The buffer of the next datagram; Add then commits its first `size`
  // bytes to `to`. A full batch goes out before the next buffer is given.
  std::span<std::uint8_t, kDatagramSize> Next() {
    if (count_ == kCapacity) Flush();
    return buffers_[count_];
  }
  // `stamp`: the datagram comes back with its transmit time.
  void Add(std::size_t size, const platform::UdpAddress& to, bool stamp = false) {
    datagrams_[count_].data = std::span<const std::uint8_t>(buffers_[count_].data(), size);
    datagrams_[count_].to = to;
    datagrams_[count_].stamp = stamp;
    ++count_;
  }

  // Sends what is gathered, in order; without a socket it is dropped.
  void Flush() {
    if (count_ > 0 && socket_ != nullptr) socket_->WriteMessages(std::span(datagrams_.data(), count_), route_);
    count_ = 0;
  }

 private:
  PTPSocket* socket_;
  StampRoute route_;
  std::size_t count_ = 0;
  std::array<std::array<std::uint8_t, kDatagramSize>, kCapacity> buffers_{};
  std::array<platform::OutgoingDatagram, kCapacity> datagrams_{};
};

}  // namespace velkarin::ptp
