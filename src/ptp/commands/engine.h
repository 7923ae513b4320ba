#pragma once
// What the PTP commands read and change of the engine: the controller's
// table of port instances, its sockets, its received-packet statistics and
// the foreign masters, and of each instance its listings and operations.
// The controller and its instances are reached through these views so that
// the commands keep to the operations an operator may use.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "ptp/common/fields.h"
#include "ptp/common/messages.h"
#include "ptp/controller/packet_stats.h"
#include "ptp/identity/peer_identity.h"

namespace velkarin::ptp::commands {

// One port instance.
class PortView {
 public:
  virtual ~PortView() = default;
  virtual PortIDField GetLocalPortID() const = 0;
  virtual PortIDField GetRemotePortID() const = 0;
  virtual std::string GetRemoteIP() const = 0;
  virtual std::uint8_t GetDomain() const = 0;
  virtual float GetErrorOfSource() = 0;
  virtual std::int8_t GetActualSyncPPS() const = 0;
  virtual std::int8_t GetActualDelayReqPPS() const = 0;
  virtual bool ServerOnly() const = 0;
  virtual PeerIdentityCell& PeerIdentity() = 0;
  virtual std::string GetSubscriptions() = 0;
  virtual std::string GetStdDevResults() = 0;
  virtual std::string GetSimulatorStats() = 0;
  virtual std::string GetTimeslotInformation() = 0;
  virtual std::string StartSimulator(int clients) = 0;
  virtual std::string StopSimulator() = 0;
  // "Not running as a server" without a master side.
  virtual base::Status UpdateAnnounceMessage(const AnnounceMesageUpdate& update) = 0;
  virtual void SetMonitorOnly(bool monitor_only) = 0;
};

// One entry of the controller's table. A mesh feed is filed twice: under
// its remote peer's port identity (`underMeshPortIdentity`) and under its
// local port number.
struct PortEntry {
  std::shared_ptr<PortView> port;
  bool underMeshPortIdentity = false;
};

// The event and general ports of an interface's socket pair.
struct SocketPair {
  std::string Iface;
  std::uint16_t EventPort = 0;
  std::uint16_t GeneralPort = 0;
};

class EngineView {
 public:
  virtual ~EngineView() = default;
  virtual std::vector<PortEntry> Ports() const = 0;
  // The global pair, when both global sockets exist.
  virtual std::optional<SocketPair> GlobalSockets() const = 0;
  virtual std::vector<SocketPair> InterfaceSockets() const = 0;
  virtual std::vector<std::string> Layer2Interfaces() const = 0;
  virtual PacketStats& GetPacketStats() = 0;
  virtual base::WallTime Now() const = 0;
  virtual std::string GetPTPForeignClocks() = 0;
};

}  // namespace velkarin::ptp::commands
