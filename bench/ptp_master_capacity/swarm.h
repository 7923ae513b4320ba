#pragma once
// A swarm of unicast-negotiating PTP clients in one network namespace. Each
// client is one address of 198.18.0.0/15 with a port identity of its own;
// the swarm keeps one socket per PTP port, learns the receiving client of
// each datagram from IP_PKTINFO and sends each client's requests from its
// own address. Clients ask for Announce, Sync and Delay_Resp, re-request
// whatever is not granted once a second, send one Delay_Req a second once
// granted, and count every Sync (and, from a two-step master, every
// Follow_Up) they get. A Sync is missed where the gap between two arrivals
// holds more than one interval, so a window's edges miss nothing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velkarin::bench {

struct SwarmOptions {
  std::string ns;              // the namespace the sockets live in
  std::string master = "10.0.4.1";
  int sync_interval = 0;       // log2 s asked for Sync
  int delay_interval = 0;      // and for Delay_Resp
  int announce_interval = 1;
  std::uint32_t duration = 300;  // seconds asked for each grant
};

// What one client has seen so far.
struct ClientCounts {
  std::uint64_t syncs = 0;
  // Syncs (or Follow_Ups) missed, counting the time since the last one as
  // of the call; every interval missed when none came yet.
  std::uint64_t missed = 0;
  // The same for each kind alone, to tell which went missing.
  std::uint64_t missed_syncs = 0;
  std::uint64_t missed_follow_ups = 0;
};

// The address of client i: 198.18.0.0 plus i + 1.
std::string ClientAddress(int i);

class Swarm {
 public:
  explicit Swarm(SwarmOptions options);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // Clients 0..n-1 take part from now on (n only grows).
  void Grow(int n);
  int Size() const { return active_.load(); }

  // Syncs and misses of each client so far.
  std::vector<ClientCounts> Counts() const;
  // Clients holding all three grants.
  int FullyGranted() const;
  std::uint64_t DelayResponses() const { return delayResponses_.load(); }
  std::uint64_t Received() const { return received_.load(); }

  // Threads receiving datagrams: a harness sender uses as many.
  static constexpr int kReceiveThreads = 2;

 private:
  struct Client;
  struct Arrivals;
  void Receive(int fd, std::stop_token stop);
  void Request(std::stop_token stop);
  void SendFrom(int fd, int client, const std::uint8_t* data, std::size_t size, int port);

  SwarmOptions options_;
  int event_ = -1, general_ = -1;
  std::unique_ptr<Client[]> clients_;
  std::atomic<int> active_{0};
  std::atomic<std::uint64_t> delayResponses_{0};
  std::atomic<std::uint64_t> received_{0};
  std::int64_t interval_ns_;
  std::vector<std::jthread> threads_;
};

// The most clients the swarm holds.
inline constexpr int kMaxClients = 65536;

// Sends Sync-sized datagrams from the namespace to the first `clients`
// addresses round robin for `seconds`, from as many threads as the swarm
// receives on; returns the Syncs a second the swarm counted, the most it
// can count.
double HarnessCeiling(Swarm& swarm, const std::string& sender_ns, int clients, double seconds);

}  // namespace velkarin::bench
