#pragma once
// One feed with one peer: the record filed in the server table (an
// upstream this node is a PTP client of) or in the client table (a
// downstream it serves).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discipline/statistics/std_dev.h"
#include "mesh/ptpsetup.pb.h"
#include "p2p/crypto/peer_id.h"
#include "platform/udp_socket.h"
#include "ptp/common/fields.h"

namespace velkarin::mesh {

struct Reservation;

// The distance of a feed that measures nothing yet.
inline constexpr float kUnmeasuredDistance = 1e9f;

// What the mesh reads of the PTP port instance that runs a feed.
class FeedPort {
 public:
  virtual ~FeedPort() = default;
  virtual float GetErrorOfSource() = 0;
  // Steering or monitoring only, and the message intervals to ask for.
  virtual void SetMonitorOnly(bool /*monitor_only*/) {}
  virtual void SetInterval(std::int8_t /*sync_interval*/, std::int8_t /*delay_interval*/) {}
  // A copy of the error-of-source samples; none when the port keeps none.
  virtual std::optional<discipline::StdDev> GetStdDev() { return std::nullopt; }
};

struct ConnectedPeer {
  explicit ConnectedPeer(p2p::PeerId id) : peerID(std::move(id)) {}
  ConnectedPeer(const ConnectedPeer&) = delete;
  ConnectedPeer& operator=(const ConnectedPeer&) = delete;

  // Under lock: the advertised root distance of the peer.
  float GetRemoteDistance() const;
  // Under lock: the port instance's error of source, kept in
  // localErrorOfSource; kUnmeasuredDistance without an instance.
  float GetLocalErrorOfSource();
  // The two above added, also kept in totalRootDistance.
  float GetRemoteDistancePlusLocalErrorOfSource();

  const p2p::PeerId peerID;
  platform::IPAddress addr{};
  // A client record: the one granted domain; a server record: the grant's.
  std::vector<std::uint32_t> domain;
  ptp::PortIDField remotePortID{};
  std::uint16_t localPortNumber = 0;
  std::int64_t preferenceScore = 0;
  std::string friendlyName;
  // The seat of a client record; guarded by the state's seat lock.
  Reservation* reservationAllocation = nullptr;
  bool started = false;

  // The fields below change while the record is filed; `lock` guards them.
  mutable std::mutex lock;
  std::shared_ptr<FeedPort> ptpClient;
  bool monitorOnly = false;
  tessarin::UpstreamQuality upstreamQuality;
  std::int64_t counter = 0;
  float reputationScore = 0;
  float totalRootDistance = kUnmeasuredDistance;
  float localErrorOfSource = kUnmeasuredDistance;
};

}  // namespace velkarin::mesh
