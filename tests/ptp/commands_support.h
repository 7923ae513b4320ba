/*
 * Stands in for the running PTP engine, so that command tests need no sockets or threads. A test
 * fills the public members of FakeEngine, the commands read them through the EngineView interface,
 * and from the entries they reach the instances through PortView. What a command changes is left
 * in public members of the instance for the test to inspect.
 */
#pragma once
// A port instance and an engine in memory for the PTP commands: the
// instances answer with texts naming themselves and record what the set
// commands hand them.
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "ptp/commands/engine.h"

namespace velkarin::ptp::commands::testing {

// Identities differ only in their last byte, which makes them easy to tell apart in answers:
// Port(1, 5) prints as {001B21FFFE123401}:5.
inline PortIDField Port(std::uint8_t last, std::uint16_t number) {
  return PortIDField{{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x12, 0x34, last}}, number};
}

class FakeInstance : public PortView {
 public:
  // The identity cell is shared with whoever created it and must not be null, as PeerIdentity()
  // dereferences it without a check.
  FakeInstance(std::shared_ptr<PeerIdentityCell> identity, PortIDField local, std::uint8_t domain)
      : identity_(std::move(identity)), local_(local), domain_(domain) {}

  PortIDField GetLocalPortID() const override { return local_; }
  PortIDField GetRemotePortID() const override { return remote; }
  std::string GetRemoteIP() const override { return remote_ip; }
  std::uint8_t GetDomain() const override { return domain_; }
  float GetErrorOfSource() override { return eos; }
  std::int8_t GetActualSyncPPS() const override { return sync; }
  std::int8_t GetActualDelayReqPPS() const override { return delay; }
  bool ServerOnly() const override { return server_only; }
  PeerIdentityCell& PeerIdentity() override { return *identity_; }
  std::string GetSubscriptions() override { return "subscriptions of " + local_.String(); }
  std::string GetStdDevResults() override { return "eos of " + local_.String(); }
  std::string GetSimulatorStats() override { return "simulator of " + local_.String(); }
  std::string GetTimeslotInformation() override { return "timeslots of " + local_.String(); }
  // The client count doubles as the running flag: StopSimulator reports a running simulator only
  // if the count was above zero.
  std::string StartSimulator(int clients) override {
    simulated = clients;
    return "Simulator started";
  }
  std::string StopSimulator() override {
    const bool was = simulated > 0;
    simulated = 0;
    return was ? "Simulator stopped" : "Simulator not running";
  }
  // The refusal comes before the recording, so updates holds only those that were accepted.
  base::Status UpdateAnnounceMessage(const AnnounceMesageUpdate& update) override {
    if (!master_side) return base::MakeError("Not running as a server");
    updates.push_back(update);
    return {};
  }
  void SetMonitorOnly(bool flag) override { monitor_only = flag; }

  PortIDField remote = Port(0x99, 1);
  std::string remote_ip = "192.0.2.1";
  // A fraction, so that rounding in the peers listing is visible.
  float eos = 12.6f;
  std::int8_t sync = -4;
  std::int8_t delay = 127;
  bool server_only = false;
  bool master_side = false;
  // Empty until SetMonitorOnly is called, which lets a test tell an instance that was passed over
  // from one that was set to false.
  std::optional<bool> monitor_only;
  int simulated = 0;
  std::vector<AnnounceMesageUpdate> updates;

 private:
  std::shared_ptr<PeerIdentityCell> identity_;
  PortIDField local_;
  std::uint8_t domain_;
};

class FakeEngine : public EngineView {
 public:
  std::vector<PortEntry> Ports() const override { return entries; }
  std::optional<SocketPair> GlobalSockets() const override { return global; }
  std::vector<SocketPair> InterfaceSockets() const override { return pairs; }
  std::vector<std::string> Layer2Interfaces() const override { return layer2; }
  PacketStats& GetPacketStats() override { return stats; }
  base::WallTime Now() const override { return now; }
  std::string GetPTPForeignClocks() override { return "foreign clocks\n"; }

  std::vector<PortEntry> entries;
  std::optional<SocketPair> global = SocketPair{"", 319, 320};
  std::vector<SocketPair> pairs;
  std::vector<std::string> layer2;
  // Time moves only when a test assigns it. It is declared before stats, whose callback reads it,
  // so it already has its value when stats is built.
  base::WallTime now = base::WallTime::FromUnixNanos(1'700'000'000'000'000'000);
  // The callback holds a pointer to this engine, so a copied engine would still read the time of
  // the original.
  PacketStats stats{[this] { return now; }};
};

}  // namespace velkarin::ptp::commands::testing
