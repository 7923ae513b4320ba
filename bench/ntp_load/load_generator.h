#pragma once
// An NTP load generator: G threads, each with S connected UDP sockets and
// W requests in flight on every socket, sent and read in batches
// (sendmmsg/recvmmsg). Each request carries a sequence number in its
// transmit field; a reply counts only when it is at least 48 bytes, in
// mode 4 and echoes a number still outstanding on that socket. A socket
// silent for 200 ms has its window written off as lost and refilled. A run
// ends after its request budget or its seconds, whichever comes first.
// Only loopback targets are taken, or any target from inside a network
// namespace other than the host's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace velkarin::bench {

struct LoadOptions {
  std::string host = "127.0.0.1";
  int port = 123;
  int threads = 1;
  int sockets = 16;     // per thread
  int in_flight = 16;   // per socket, at most kMaxInFlight
  double seconds = 5;
  std::uint64_t max_requests = UINT64_MAX;
};

struct LoadResult {
  std::uint64_t sent = 0;
  std::uint64_t good = 0;
  std::uint64_t bad = 0;
  std::uint64_t lost = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(good) / seconds : 0; }
};

inline constexpr int kMaxInFlight = 64;

// Whether this process may aim load at the address: loopback, or any
// address while inside a network namespace of its own.
inline bool TargetAllowed(const std::string& host) {
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) return true;
  struct stat self {}, init {};
  if (::stat("/proc/self/ns/net", &self) != 0 || ::stat("/proc/1/ns/net", &init) != 0) return false;
  return self.st_ino != init.st_ino;
}

namespace detail {

struct Socket {
  int fd = -1;
  std::array<std::uint64_t, kMaxInFlight> outstanding{};  // 0: free slot
  std::chrono::steady_clock::time_point last_reply;
};

class Worker {
 public:
  Worker(const LoadOptions& o, int index, std::atomic<std::uint64_t>& budget) : o_(o), budget_(budget) {
    seq_ = (static_cast<std::uint64_t>(index + 1) << 48) + 1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(o.port));
    ::inet_pton(AF_INET, o.host.c_str(), &to.sin_addr);
    sockets_.resize(static_cast<std::size_t>(o.sockets));
    for (auto& s : sockets_) {
      s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    pollfds_.resize(sockets_.size());
    for (std::size_t i = 0; i < kMaxInFlight; ++i) {
      iov_[i] = {in_[i].data(), in_[i].size()};
      rx_[i].msg_hdr.msg_iov = &iov_[i];
      rx_[i].msg_hdr.msg_iovlen = 1;
      tx_iov_[i] = {out_[i].data(), 48};  // a bare 48-byte request
      tx_[i].msg_hdr.msg_iov = &tx_iov_[i];
      tx_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ~Worker() {
    for (auto& s : sockets_) ::close(s.fd);
  }

  LoadResult Run(std::chrono::steady_clock::time_point until, std::chrono::steady_clock::time_point count_from) {
    const auto now = std::chrono::steady_clock::now();
    for (auto& s : sockets_) Refill(s, now);
    while (std::chrono::steady_clock::now() < until) {
      for (std::size_t i = 0; i < sockets_.size(); ++i) pollfds_[i] = {sockets_[i].fd, POLLIN, 0};
      const int ready = ::poll(pollfds_.data(), pollfds_.size(), 10);
      const auto t = std::chrono::steady_clock::now();
      counting_ = t >= count_from;
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        if (ready > 0 && (pollfds_[i].revents & POLLIN) != 0) Read(sockets_[i], t);
        if (t - sockets_[i].last_reply > std::chrono::milliseconds(200)) Refill(sockets_[i], t);
      }
    }
    return result_;
  }

 private:
  // Writes off what is outstanding and fills the window afresh.
  void Refill(Socket& s, std::chrono::steady_clock::time_point now) {
    for (auto& v : s.outstanding) {
      if (v != 0 && counting_) ++result_.lost;
      v = 0;
    }
    s.last_reply = now;
    Send(s, o_.in_flight);
  }

  void Send(Socket& s, int count) {
    int n = 0;
    for (auto& slot : s.outstanding) {
      if (n == count) break;
      if (slot != 0) continue;
      if (budget_.fetch_sub(1, std::memory_order_relaxed) == 0) {
        budget_.store(0);
        break;
      }
      slot = seq_++;
      std::memset(out_[n].data(), 0, 48);
      out_[n][0] = 0xE3;
      for (int b = 0; b < 8; ++b) out_[n][40 + b] = static_cast<std::uint8_t>(slot >> (56 - 8 * b));
      ++n;
    }
    int done = 0;
    while (done < n) {
      const int r = ::sendmmsg(s.fd, tx_.data() + done, static_cast<unsigned>(n - done), 0);
      if (r <= 0) break;
      done += r;
    }
    // What could not be sent is not outstanding.
    for (int i = done; i < n; ++i) Forget(s, SeqOf(out_[i]));
    if (counting_) result_.sent += static_cast<std::uint64_t>(done);
  }

  static std::uint64_t SeqOf(const std::array<std::uint8_t, 64>& p) {
    std::uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v = (v << 8) | p[40 + b];
    return v;
  }

  bool Forget(Socket& s, std::uint64_t v) {
    for (auto& slot : s.outstanding) {
      if (slot == v && v != 0) {
        slot = 0;
        return true;
      }
    }
    return false;
  }

  void Read(Socket& s, std::chrono::steady_clock::time_point now) {
    const int n = ::recvmmsg(s.fd, rx_.data(), static_cast<unsigned>(o_.in_flight), MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    int freed = 0;
    for (int i = 0; i < n; ++i) {
      const auto& p = in_[i];
      std::uint64_t origin = 0;
      for (int b = 0; b < 8; ++b) origin = (origin << 8) | p[24 + b];
      const bool ok = rx_[i].msg_len >= 48 && (p[0] & 0x7) == 4 && Forget(s, origin);
      if (ok) ++freed;
      if (counting_) ++(ok ? result_.good : result_.bad);
    }
    if (freed > 0) s.last_reply = now;
    Send(s, freed);
  }

  const LoadOptions& o_;
  std::atomic<std::uint64_t>& budget_;
  std::uint64_t seq_;
  bool counting_ = false;
  std::vector<Socket> sockets_;
  std::vector<pollfd> pollfds_;
  std::array<std::array<std::uint8_t, 64>, kMaxInFlight> in_{}, out_{};
  std::array<iovec, kMaxInFlight> iov_{}, tx_iov_{};
  std::array<mmsghdr, kMaxInFlight> rx_{}, tx_{};
  LoadResult result_;
};

}  // namespace detail

// Runs the load; the first `warm_up` seconds are not counted.
inline LoadResult RunLoad(const LoadOptions& options, double warm_up = 0) {
  LoadOptions o = options;
  if (o.in_flight > kMaxInFlight) o.in_flight = kMaxInFlight;
  std::atomic<std::uint64_t> budget{o.max_requests};
  const auto start = std::chrono::steady_clock::now();
  const auto count_from = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(warm_up));
  const auto until = count_from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(o.seconds));
  std::vector<LoadResult> results(static_cast<std::size_t>(o.threads));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < o.threads; ++t) {
      threads.emplace_back([&, t] {
        detail::Worker w(o, t, budget);
        results[static_cast<std::size_t>(t)] = w.Run(until, count_from);
      });
    }
  }
  LoadResult total;
  for (const auto& r : results) {
    total.sent += r.sent;
    total.good += r.good;
    total.bad += r.bad;
    total.lost += r.lost;
  }
  const auto end = std::chrono::steady_clock::now();
  total.seconds = std::chrono::duration<double>(std::min(end, until) - count_from).count();
  return total;
}

}  // namespace velkarin::bench
