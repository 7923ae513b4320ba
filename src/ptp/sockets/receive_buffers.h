#pragma once
// The buffers a socket's reader copies each datagram (and its ancillary
// data) into. Every delivered MessageData owns its buffers for as long as
// it lives, and they come back here when it is done with, so that a
// reader in steady state allocates nothing per datagram.
//
// When every kept buffer is out (the port instances hold more datagrams
// than the pool keeps, a backlog), the reader makes a new one rather than
// wait or drop: a waiting reader would stop draining the socket, its
// transmit stamps and the kernel's buffer with it, over a cost of one
// allocation that only a backlog pays. At most `kept` buffers are held
// when they come back; the rest are freed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/udp_socket.h"

namespace velkarin::ptp {

struct ReadBuffer;

class ReceiveBuffers : public std::enable_shared_from_this<ReceiveBuffers> {
 public:
  // Each buffer holds the longest datagram (or ancillary data) a read gives.
  static constexpr std::size_t kBufferSize = platform::kMaxDatagram;

  // A pool that keeps up to `kept` buffers. It starts empty and holds what
  // came back, so an idle socket holds no more than it ever had out at once.
  static std::shared_ptr<ReceiveBuffers> Make(std::size_t kept);

  // Copies `bytes` into a buffer of the pool as `into`'s Data and
  // BytesRead; the buffer `into` held before goes back.
  void Fill(ReadBuffer& into, std::span<const std::uint8_t> bytes);

  // Buffers made since the start; the allocations the pool did.
  std::size_t Made() const;
  // Buffers back and ready.
  std::size_t Ready() const;

 private:
  friend struct ReadBuffer;
  explicit ReceiveBuffers(std::size_t kept);
  std::vector<std::uint8_t> Take();
  void Give(std::vector<std::uint8_t>&& bytes);

  const std::size_t kept_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> ready_;  // capacity kept_: giving back allocates nothing
  std::size_t made_ = 0;
};

}  // namespace velkarin::ptp
