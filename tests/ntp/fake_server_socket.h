#pragma once
// A server socket in memory: the test injects datagrams and reads the
// replies; the receive time comes from the clock the test gives.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "ntp/server_socket.h"

namespace velkarin::ntp::testing {

class FakeServerSocket final : public ServerSocket {
 public:
  struct Sent {
    std::array<std::uint8_t, kPacketSize> bytes;
    platform::UdpAddress to;
    platform::IPAddress from;
  };

  explicit FakeServerSocket(PreciseClock clock) : clock_(std::move(clock)) {}

  void Inject(std::vector<std::uint8_t> bytes, std::uint16_t port = 40000) {
    std::lock_guard lock(mu_);
    inbox_.push_back({std::move(bytes), {kLoopback, port, {}}});
    cv_.notify_all();
  }

  bool Receive(DatagramBatch& batch, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++readers_;
    cv_.notify_all();
    const bool got = cv_.wait(lock, stop, [&] { return !inbox_.empty(); });
    --readers_;
    batch.count = 0;
    if (!got) return false;
    while (!inbox_.empty() && batch.count < kBatchSize) {
      ServerDatagram& d = batch.datagrams[batch.count++];
      const auto& in = inbox_.front();
      d.size = in.bytes.size();
      std::copy_n(in.bytes.begin(), std::min(in.bytes.size(), kPacketSize), d.bytes.begin());
      d.peer = in.peer;
      d.local = kLoopback;
      d.ReceiveTime = clock_();
      inbox_.pop_front();
    }
    return true;
  }

  void Discard() override {
    std::lock_guard lock(mu_);
    discarded_ += inbox_.size();
    inbox_.clear();
  }

  void Send(DatagramBatch& batch, const BeforeSend& before_send) override {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < batch.count; ++i) {
      auto& d = batch.datagrams[i];
      if (!d.answer) continue;
      before_send(d);
      sent_.push_back({d.reply, d.peer, d.local});
    }
    cv_.notify_all();
  }

  // Blocks until a receive is waiting (the server's loop has started).
  bool WaitForReader() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return readers_ > 0 && inbox_.empty(); });
  }
  // Blocks until n replies have gone out.
  bool WaitForSent(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return sent_.size() >= n; });
  }
  std::vector<Sent> SentReplies() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::size_t Discarded() {
    std::lock_guard lock(mu_);
    return discarded_;
  }

 private:
  struct Pending {
    std::vector<std::uint8_t> bytes;
    platform::UdpAddress peer;
  };
  static inline const platform::IPAddress kLoopback = platform::IPAddress::V4(127, 0, 0, 1);
  PreciseClock clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Pending> inbox_;
  std::vector<Sent> sent_;
  std::size_t discarded_ = 0;
  int readers_ = 0;
};

}  // namespace velkarin::ntp::testing
