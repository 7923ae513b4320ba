#include "swarm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <future>
#include <stdexcept>

#include "ptp/common/messages.h"
#include "ptp/sockets/ptp_socket.h"

namespace velkarin::bench {

namespace {

constexpr std::uint32_t kFirstClient = (198u << 24) | (18u << 16);  // 198.18.0.0

// Moves the calling thread into the named network namespace.
void EnterNamespace(const std::string& ns) {
  const std::string path = "/var/run/netns/" + ns;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    throw std::runtime_error(fmt::format("cannot enter {}: {}", ns, std::strerror(errno)));
  }
  close(fd);
}

// A socket of the namespace bound to the port (0: any), with IP_PKTINFO.
int OpenSocket(const std::string& ns, int port) {
  // Sockets belong to the namespace they were made in, whatever thread
  // later uses them.
  return std::async(std::launch::async, [&] {
           // The switch happens on the thread that async starts, so the caller stays in its own
           // namespace. get() returns the descriptor or rethrows an exception from here.
           EnterNamespace(ns);
           const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
           const int on = 1, buffer = 32 << 20;
           setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
           // The socket is bound to the wildcard address and serves all clients, so Receive needs
           // this option to learn which client address a datagram was sent to.
           setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
           // The FORCE variants let a privileged process go beyond the system's buffer limit; 32
           // << 20 asks for 33,554,432 bytes, to hold bursts until the thread reads them.
           setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
           setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
           sockaddr_in addr{};
           addr.sin_family = AF_INET;
           addr.sin_port = htons(static_cast<std::uint16_t>(port));
           if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
             throw std::runtime_error(fmt::format("bind {}: {}", port, std::strerror(errno)));
           }
           return fd;
         })
      .get();
}

ptp::PortIDField ClientPort(int i) {
  ptp::PortIDField p;
  // The index fills the last three bytes, so each client has a distinct clock identity: client 300
  // ends in 00 01 2C.
  p.ClockIdentity.Id = {0x02, 0x53, 0x57, 0xFF, 0xFE, static_cast<std::uint8_t>(i >> 16),
                        static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
  p.PortNumber = 1;
  return p;
}

// Grant slots: Announce, Sync, Delay_Resp.
int Slot(std::uint8_t type) {
  // These numbers must match the order of the types array in Request: Receive sets granted[]
  // through this function and Request reads it by array position.
  switch (type) {
    case ptp::kAnnounce: return 0;
    case ptp::kSync: return 1;
    case ptp::kDelayResp: return 2;
    default: return -1;
  }
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Intervals missed in a gap: those past the first, each counted once the
// gap reaches half an interval beyond it.
std::uint64_t MissedIn(std::int64_t gap_ns, std::int64_t interval_ns) {
  // With an interval of 1 s, a gap of 1.4 s gives floor(0.9) = 0 misses, 1.5 s gives 1 and 3.2 s
  // gives 2. Gaps under half an interval come out negative and count as 0.
  const auto missed = static_cast<std::int64_t>(std::floor(static_cast<double>(gap_ns) / interval_ns - 0.5));
  return missed > 0 ? static_cast<std::uint64_t>(missed) : 0;
}

}  // namespace

// One kind of message to one client, written by one receive thread. The
// client's joining counts as an arrival, so one that never gets any misses
// every interval.
struct Swarm::Arrivals {
  // Grow sets this to the joining time before the client becomes active; from 0, the first gap
  // would reach back to the steady clock's epoch.
  std::atomic<std::int64_t> last_ns{0};
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> missed{0};

  void Note(std::int64_t now, std::int64_t interval_ns) {
    const std::int64_t last = last_ns.exchange(now, std::memory_order_relaxed);
    missed.fetch_add(MissedIn(now - last, interval_ns), std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
  }
  // Misses so far, the open gap since the last arrival included.
  std::uint64_t MissedBy(std::int64_t now, std::int64_t interval_ns) const {
    // The open gap is only added to the result, not stored, so repeated calls do not count it
    // twice; Note stores it once the message arrives. An arrival later than `now` makes the gap
    // negative, which adds 0.
    return missed.load(std::memory_order_relaxed) + MissedIn(now - last_ns.load(std::memory_order_relaxed), interval_ns);
  }
};

struct Swarm::Client {
  // Indexed by Slot. A grant with a non-zero duration sets the entry; one with duration 0 clears
  // it, and Request then asks again.
  std::atomic<bool> granted[3] = {false, false, false};
  Arrivals syncs;
  Arrivals follow_ups;
  std::atomic<bool> two_step{false};  // a Sync said its Follow_Up follows
  // Requests and Delay_Reqs of the client draw from this one counter, which wraps from 65535 to 0.
  std::uint16_t sequence = 0;  // the request task's only
};

std::string ClientAddress(int i) {
  const std::uint32_t a = kFirstClient + static_cast<std::uint32_t>(i) + 1;
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

Swarm::Swarm(SwarmOptions options)
    : options_(std::move(options)),
      clients_(new Client[kMaxClients]),
      interval_ns_(static_cast<std::int64_t>(std::ldexp(1e9, options_.sync_interval))) {
  // The sockets are opened before the threads that use them start. The client array already has
  // its full size by then, so growing never moves an entry that a thread is using.
  event_ = OpenSocket(options_.ns, ptp::kEventPort);
  general_ = OpenSocket(options_.ns, ptp::kGeneralPort);
  threads_.emplace_back([this](std::stop_token s) { Receive(event_, s); });
  threads_.emplace_back([this](std::stop_token s) { Receive(general_, s); });
  threads_.emplace_back([this](std::stop_token s) { Request(s); });
}

Swarm::~Swarm() {
  for (auto& t : threads_) t.request_stop();
  // Destroying the threads joins them, which has to come before the closes below so that none
  // polls a closed descriptor. All were asked to stop first, so their waits overlap.
  threads_.clear();
  close(event_);
  close(general_);
}

void Swarm::Grow(int n) {
  if (n > kMaxClients) n = kMaxClients;
  const std::int64_t now = NowNs();
  for (int i = active_.load(); i < n; ++i) {
    clients_[i].syncs.last_ns = now;
    clients_[i].follow_ups.last_ns = now;
  }
  // Raised only after the new clients' times are set, because the receive threads accept datagrams
  // for any index below it. A smaller n changes nothing.
  if (n > active_.load()) active_ = n;
}

std::vector<ClientCounts> Swarm::Counts() const {
  const std::int64_t now = NowNs();
  std::vector<ClientCounts> out(static_cast<std::size_t>(active_.load()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Client& c = clients_[i];
    const std::uint64_t syncs = c.syncs.MissedBy(now, interval_ns_);
    // A one-step master sends no Follow_Ups, so their open gap would grow into false misses; they
    // count only after a Sync has carried the two-step flag.
    const std::uint64_t follow_ups =
        c.two_step.load(std::memory_order_relaxed) ? c.follow_ups.MissedBy(now, interval_ns_) : 0;
    // The larger figure is taken, not the sum, so an interval that lost both messages is not
    // counted twice: 3 Syncs and 5 Follow_Ups give 5.
    out[i] = {c.syncs.count.load(std::memory_order_relaxed), std::max(syncs, follow_ups), syncs, follow_ups};
  }
  return out;
}

int Swarm::FullyGranted() const {
  int n = 0;
  for (int i = 0; i < active_.load(); ++i) {
    n += clients_[i].granted[0] && clients_[i].granted[1] && clients_[i].granted[2];
  }
  return n;
}

void Swarm::Receive(int fd, std::stop_token stop) {
  std::uint8_t data[256];
  alignas(cmsghdr) char control[256];
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit lets the loop see a stop request even when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd, &msg, MSG_DONTWAIT);
    // 34 bytes is the PTP common header, so the fixed offsets read below are filled; a failed
    // read, -1, is skipped here too.
    if (got < 34) continue;
    std::uint32_t to = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        to = ntohl(info.ipi_addr.s_addr);
      }
    }
    // Signed 64-bit arithmetic makes addresses below the range negative, including the 0 left when
    // no packet info came, so the next test drops them instead of seeing a wrapped index.
    const std::int64_t index = static_cast<std::int64_t>(to) - kFirstClient - 1;
    if (index < 0 || index >= active_.load()) continue;
    received_.fetch_add(1, std::memory_order_relaxed);
    Client& client = clients_[index];
    const std::uint8_t type = data[0] & 0x0F;
    if (type == ptp::kSync) {
      client.syncs.Note(NowNs(), interval_ns_);
      if (data[6] & ptp::kFlagTwoStep) client.two_step.store(true, std::memory_order_relaxed);
    } else if (type == ptp::kFollowUp) {
      client.follow_ups.Note(NowNs(), interval_ns_);
    } else if (type == ptp::kDelayResp) {
      delayResponses_.fetch_add(1, std::memory_order_relaxed);
    } else if (type == ptp::kSignalling) {
      // Takes the smaller of the bytes received and the header's big-endian message length, so the
      // walk reads neither trailing bytes nor stale buffer contents.
      const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(got), (data[2] << 8) | data[3]);
      // TLVs start after the 34-byte header and the 10-byte target port identity; each has a
      // two-byte type and a two-byte length before its value.
      for (std::size_t at = 44; at + 4 <= end;) {
        const int tlv = (data[at] << 8) | data[at + 1];
        const std::size_t length = (data[at + 2] << 8) | data[at + 3];
        if (at + 4 + length > end) break;
        // With at least 8 value bytes, and the check above that they fit, the reads up to at + 9
        // stay inside the message.
        if (tlv == ptp::kGrantUnicastTransmission && length >= 8) {
          const std::uint32_t duration = (std::uint32_t{data[at + 6]} << 24) | (data[at + 7] << 16) |
                                         (data[at + 8] << 8) | data[at + 9];
          // The message type sits in the upper four bits, the reverse of the shift Request makes
          // when it fills in its TLV.
          const int slot = Slot(data[at + 4] >> 4);
          if (slot >= 0) client.granted[slot] = duration > 0;
        }
        at += 4 + length;
      }
    }
  }
}

void Swarm::SendFrom(int fd, int client, const std::uint8_t* data, std::size_t size, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, options_.master.c_str(), &to.sin_addr);
  iovec iov{const_cast<std::uint8_t*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  // On sending, ipi_spec_dst chooses the source address, which lets one socket speak for every
  // client. The address must be configured in the namespace.
  info.ipi_spec_dst.s_addr = htonl(kFirstClient + static_cast<std::uint32_t>(client) + 1);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  (void)sendmsg(fd, &msg, 0);
}

void Swarm::Request(std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  const std::uint8_t types[3] = {ptp::kAnnounce, ptp::kSync, ptp::kDelayResp};
  const int intervals[3] = {options_.announce_interval, options_.sync_interval, options_.delay_interval};
  auto next = clock::now();
  while (!stop.stop_requested()) {
    const int n = active_.load();
    // Spread the second's sends over its first half.
    const auto start = clock::now();
    for (int i = 0; i < n && !stop.stop_requested(); ++i) {
      Client& client = clients_[i];
      const ptp::PortIDField port = ClientPort(i);
      for (int k = 0; k < 3; ++k) {
        // A client still without this grant is asked for again on each pass, so a lost request or
        // reply is made good about a second later.
        if (client.granted[k]) continue;
        ptp::RequestUnicastTransmissionTLV tlv;
        tlv.MessageType = static_cast<std::uint8_t>(types[k] << 4);
        tlv.LogMessageInterval = static_cast<std::int8_t>(intervals[k]);
        tlv.Duration = options_.duration;
        const auto bytes = ptp::EncodeRequest({ptp::kVersion2008, 0, port, client.sequence++}, ptp::kAllPorts, tlv);
        SendFrom(general_, i, bytes.data(), bytes.size(), ptp::kGeneralPort);
      }
      if (client.granted[2]) {
        const auto bytes = ptp::MakeDelayRequest({ptp::kVersion2008, 0, port, client.sequence++}, true).Encode();
        SendFrom(event_, i, bytes.data(), bytes.size(), ptp::kEventPort);
      }
      // After each 64 clients the loop waits for its share of 500 ms: at i = 63 of n = 128 that is
      // 246,093 microseconds. The LL keeps the product from overflowing an int for large i.
      if (i % 64 == 63) std::this_thread::sleep_until(start + std::chrono::microseconds(500'000LL * i / n));
    }
    // Adding to the previous deadline, not to the current time, keeps the time spent sending from
    // lengthening the period.
    next += std::chrono::seconds(1);
    while (clock::now() < next && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Needs at least one client, since the senders take their index modulo `clients`.
double HarnessCeiling(Swarm& swarm, const std::string& sender_ns, int clients, double seconds) {
  swarm.Grow(clients);
  auto total = [&] {
    std::uint64_t sum = 0;
    for (const auto& c : swarm.Counts()) sum += c.syncs;
    return sum;
  };
  const std::uint64_t before = total();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Each sender takes every kReceiveThreads-th client.
  auto send = [&](int first) {
    EnterNamespace(sender_ns);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Type, version 2 and length 44, with the rest zero; the flags therefore lack the two-step
    // bit, and no Follow_Ups are expected.
    std::uint8_t sync[44] = {ptp::kSync, 0x02, 0x00, 44};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ptp::kEventPort);
    for (int k = first; std::chrono::steady_clock::now() < end;) {
      // Sending 64 datagrams between looks at the clock keeps the deadline check from slowing the
      // sender.
      for (int j = 0; j < 64; ++j, k = (k + Swarm::kReceiveThreads) % clients) {
        to.sin_addr.s_addr = htonl(kFirstClient + static_cast<std::uint32_t>(k) + 1);
        (void)sendto(fd, sync, sizeof sync, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
    close(fd);
  };
  std::vector<std::future<void>> senders;
  for (int i = 0; i < Swarm::kReceiveThreads; ++i) senders.push_back(std::async(std::launch::async, send, i));
  for (auto& s : senders) s.get();
  // Gives the receive threads time to empty the socket buffers before the final total; the rate is
  // still divided by the sending time alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return static_cast<double>(total() - before) / seconds;
}

}  // namespace velkarin::bench
