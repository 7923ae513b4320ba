#pragma once
// The load simulator of a port instance: it loads the port's master with
// many clients from one port. It sends Delay_Reqs on behalf of N simulated
// port identities, N per Sync interval, and in unicast mode negotiates Sync
// and Delay_Resp service for each. The master's answers to the simulated
// clients are counted and dropped; one Sync per Sync interval (with its
// Follow_Up) is let through so the real port keeps measuring.
//
// One task sends for every simulated client; their subscriptions renew on
// the port's subscription timers, so no simulated client has a task.
//
// The port's receive handlers ask the SimulatorSlot about each message
// first; while no simulator runs every hook answers "not taken" at the
// cost of one atomic load.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "base/time_base.h"
#include "core/events/ptp_load_log_entry.h"
#include "platform/udp_socket.h"
#include "ptp/client/signalling.h"
#include "ptp/common/fields.h"
#include "ptp/common/messages.h"
#include "ptp/common/statistics.h"
#include "ptp/sockets/ptp_socket.h"

namespace velkarin::ptp {

class UnicastSubscriptions;

// What the simulator needs of its port beside negotiation (SignallingPort:
// domain, version, identities, signalling counter, statistics, logger).
class SimulatorPort {
 public:
  virtual ~SimulatorPort() = default;
  virtual SignallingPort& SimulatorSignalling() = 0;
  // The Sync interval last seen (log2 s; 127 unknown).
  virtual std::int8_t GetActualSyncPPS() const = 0;
  virtual int Mode() const = 0;
  virtual bool DelayRequestsAreUnicast() const = 0;
  // The port's destinations: in mode 1 Event is the end-to-end multicast
  // event address, otherwise the master's; General is the master's general
  // address (port 320) in unicast mode.
  virtual Destinations SimulatorDestinations() const = 0;
  // Sends from the event socket (port 319).
  virtual void SendEvent(std::span<const std::uint8_t> bytes, const platform::UdpAddress& to) = 0;
  virtual base::TimeBase& SimulatorTime() = 0;
  // The agent's done.
  virtual std::stop_token SimulatorDone() const = 0;
};

// Limits of a simulator.
inline constexpr int kMaxSimulatedClients = 10000;
// The send task wakes at most this often and sends what is due then, at
// most kMaxSendsPerWake at once (a late wake-up does not flood the master).
inline constexpr base::Duration kSimulatorWakeInterval = base::kMillisecond;
inline constexpr std::uint64_t kMaxSendsPerWake = 1000;
// A stop cancels this many simulated clients (two CANCELs each) per
// wake-up. A CANCEL is sent once: a burst of even a few hundred outruns
// the receiving agent's intake (its socket buffer and the port's inbox)
// and leaves subscriptions behind until their grants end, while 16 a
// millisecond it takes them all.
inline constexpr std::size_t kCancelledClientsPerWake = 8;

// Counters of a simulator: Delay_Reqs out, and what came in for the
// simulated clients.
class SimStats {
 public:
  void CountSyncIn() { ++sync_in_; }
  void CountFollowUpIn() { ++follow_up_in_; }
  void CountDelayReqIn() { ++delay_req_in_; }
  void CountDelayRespIn() { ++delay_resp_in_; }
  void CountDelayReqOut() { ++delay_req_out_; }
  core::PTPPackets Packets() const;

 private:
  std::atomic<std::int64_t> sync_in_{0};
  std::atomic<std::int64_t> follow_up_in_{0};
  std::atomic<std::int64_t> delay_req_in_{0};
  std::atomic<std::int64_t> delay_resp_in_{0};
  std::atomic<std::int64_t> delay_req_out_{0};
};

// The simulated port identity of client i: FF 01 69 FE, then i + 1000
// least significant byte first; the port's own port number.
PortIDField GetPortIDForSimID(int i, std::uint16_t port_number);

class Simulator {
 public:
  // Checks N (1 to 10000) and the port's actual Sync interval (-7 to 7):
  // the error is the reason a simulator cannot start.
  static base::Result<std::shared_ptr<Simulator>> NewSimulator(SimulatorPort& port, int n);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Starts the send task (and, in unicast mode, the subscriptions).
  void Start();
  // Closes the stop queue and waits for the task: in unicast mode every
  // simulated subscription has sent its CANCEL when this returns (paced on
  // the monotonic time base; once the agent's done fires the rest go at
  // once).
  void Stop();

  int NumberOfClients() const { return numberOfClients_; }
  std::uint64_t Counter() const { return counter_.load(); }
  const SimStats& Stats() const { return stats_; }
  base::Duration SendPeriod() const { return period_; }

  bool receiveSimulatorSyncMessage(const HeaderField& header);
  bool receiveSimulatorFollowUpMessage(const HeaderField& header);
  bool receiveSimulatorDelayResponse(const PortIDField& requesting_port);
  bool receiveSimulatorTxTimestamp(const HeaderField& header);
  void receiveSimulatorGrantUnicastTransmissionTLV(const platform::UdpAddress& from,
                                                   const GrantUnicastTransmissionTLV& grant,
                                                   const PortIDField& source_port, const PortIDField& target_port);

 private:
  Simulator(SimulatorPort& port, int n, base::Duration period);
  void RunSimulatorLoop(std::stop_token stop);
  void sendSimulatorDelayRequest();
  void createSubscriptions();
  void startSubscriptions();
  void stopSubscriptions();
  // The simulated client index of a port identity, or -1.
  int SimulatedIndex(const PortIDField& id) const;

  SimulatorPort& port_;
  SignallingPort& signalling_;
  const int numberOfClients_;
  const int ptpMode_;
  const base::Duration period_;
  const std::uint16_t localPortNumber_;
  const DelayRequestMessage stockMessage_;
  const bool unicast_;
  const platform::UdpAddress eventDestination_;
  const platform::UdpAddress generalDestination_;
  std::atomic<std::uint64_t> counter_{0};
  SimStats stats_;
  // One set of subscriptions per simulated client, by index (unicast mode).
  std::vector<std::unique_ptr<UnicastSubscriptions>> subscriptions_;
  // Pass-through of the port's Syncs, on the monotonic time base.
  std::atomic<base::Duration> lastSyncPassThroughTime_{base::Duration{-1}};
  std::atomic<bool> passedAny_{false};
  std::atomic<std::uint16_t> lastSyncPassThroughSequenceID_{0};
  std::stop_source doneLocal_;
  std::jthread task_;
};

// Holds the port's running simulator, if any. The port owns one and calls
// the hooks from its handlers. It must be destroyed before the port's
// statistics, sockets, time base and subscription timers (declare it after
// them), as its destructor stops a running simulator's task.
class SimulatorSlot {
 public:
  SimulatorSlot();
  ~SimulatorSlot();
  SimulatorSlot(const SimulatorSlot&) = delete;
  SimulatorSlot& operator=(const SimulatorSlot&) = delete;

  // "Simulator started", or "Simulator not started: <reason>". A running
  // simulator is stopped first. While one runs the port's statistics carry
  // a simulator origin; stopping puts the previous origin back.
  std::string StartSimulator(SimulatorPort& port, int n);
  // "Simulator stopped" or "Simulator not running".
  std::string StopSimulator();
  // "simulator not running", or the number of clients and the counters.
  std::string GetSimulatorStats() const;
  bool Running() const;
  std::shared_ptr<Simulator> Current() const { return current_.load(); }

  // Sync handler, before any other processing of a Sync: true when the
  // simulator took (counted and dropped) the Sync; false lets it go on
  // (one Sync per Sync interval passes, and every Sync when none runs).
  bool receiveSimulatorSyncMessage(const HeaderField& header);
  // Follow_Up handler, first: true when the Follow_Up does not belong to
  // the Sync last let through (counted and dropped).
  bool receiveSimulatorFollowUpMessage(const HeaderField& header);
  // Delay_Resp handler, first: true when the requesting port identity is
  // a simulated client's (counted and dropped).
  bool receiveSimulatorDelayResponse(const PortIDField& requesting_port);
  // Transmit-timestamp echo from the socket error queue, first: true when
  // the echoed message is a simulated client's Delay_Req (counted and
  // dropped).
  bool receiveSimulatorTxTimestamp(const HeaderField& header);
  // GRANT handler, for a GRANT whose target port identity is not the
  // port's own: true when a simulator runs and took the GRANT (renewal or
  // refusal of a simulated client's subscription; an unknown target is
  // taken and ignored). False: no simulator runs, the port handles it as
  // before.
  bool receiveSimulatorGrantUnicastTransmissionTLV(const platform::UdpAddress& from,
                                                   const GrantUnicastTransmissionTLV& grant,
                                                   const PortIDField& source_port, const PortIDField& target_port);

 private:
  std::string StopLocked();

  std::mutex mu_;  // serialises start and stop
  std::atomic<std::shared_ptr<Simulator>> current_;
  SimulatorPort* port_ = nullptr;
  std::shared_ptr<const Origin> previousOrigin_;
};

}  // namespace velkarin::ptp
