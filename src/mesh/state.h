#pragma once
// The mesh state: the record the mesh's parts share. It holds the settings
// snapshot, the feed tables, the invitation guard, the dynamic port
// counter, and the seats this node offers, divided into reservations:
// blocks of seats that only requesters with at least a given preference
// score (and, optionally, for one domain) may take, plus an open remainder.
//
// Locks: the state's lock guards the foreign-seat table and is taken
// before the tables lock; the tables lock guards both feed tables and the port counter; the
// seat lock guards every reservation's occupants and seatsDMS and is taken
// last and alone.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/timer_service.h"
#include "core/config/config.h"
#include "mesh/connected_peer.h"
#include "mesh/ptpsetup.pb.h"
#include "p2p/crypto/peer_id.h"
#include "ptp/common/fields.h"

namespace velkarin::mesh {

// The mesh settings as they were when the mesh controller was made.
struct TessarinConfig {
  std::int64_t serverSeatsToOffer = 0;
  std::int64_t clientSeatsToFill = 0;
  std::int64_t concurrentSourcesLimit = 0;
  std::vector<std::uint32_t> domains;  // in configuration order
  std::set<std::uint32_t> domainsHT;
  std::string srcaddr;  // the mesh address, filled when the host is set up
  ptp::ClockIDField clockID{};
  std::string iface;  // likewise
  std::int64_t preferenceScore = 0;
  float isBetterFactor = 0;
  float eosWeight = 0;
  float baseHopCost = 0;
  float swtsCost = 0;
  float hwtsCost = 0;
};

TessarinConfig MakeTessarinConfig(const core::TessarinConfig& config, const ptp::ClockIDField& clock);

using PeerTable = std::map<p2p::PeerId, std::shared_ptr<ConnectedPeer>>;

struct Reservation {
  std::int64_t minimumScore = 0;
  std::int64_t seatsTotal = 0;
  std::set<std::uint32_t> domains;  // empty: any domain
  PeerTable peersOccupying;

  bool Admits(std::uint32_t domain) const { return domains.empty() || domains.count(domain) > 0; }
  bool HasFreeSeat() const { return seatsTotal - static_cast<std::int64_t>(peersOccupying.size()) >= 1; }
};

struct ReservationParameters {
  double percentage = 0;  // a fraction: the configured percent / 100
  std::set<std::uint32_t> domains;
};

// The reservations of the configured texts (score:percent[%][:domains])
// for seats offered seats, highest score first, then the open remainder.
// Texts that do not parse are skipped.
std::vector<Reservation> CreateReservationAllocations(const std::vector<std::string>& texts, std::int64_t seats,
                                                      const std::set<std::uint32_t>& mesh_domains);

// One announcer in the foreign-seat table: its latest announcement, the
// timer that removes the entry 30 s after it, and how many more of its
// announcements are still to be passed over when choosing an upstream.
struct ForeignVelkarin {
  tessarin::PTPSetupCapacityAnnounceMessage announceMessage;
  base::TimerHandle timer{};
  int blacklisted = 0;
};

using ForeignSeats = std::map<p2p::PeerId, ForeignVelkarin>;

// The port numbers of feed sides.
inline constexpr std::uint16_t kFirstDynamicPortID = 1001;
inline constexpr std::uint16_t kLastDynamicPortID = 9999;

class State {
 public:
  // The snapshot is taken with `clock` as the clock identity; the
  // reservations are fixed from here on.
  State(const core::TessarinConfig& config, const ptp::ClockIDField& clock);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  TessarinConfig config;

  // The state's lock: it guards the foreign-seat table (and discovery's
  // order of it). Taken before the tables lock.
  std::mutex lock;
  ForeignSeats foreignSeats;

  // The peer handler's tables lock and the two feed tables it guards.
  std::mutex tablesLock;
  PeerTable serverPeers;  // upstreams this node is a PTP client of
  PeerTable clientPeers;  // downstreams this node serves

  // The invitation guard of the controller, changed atomically.
  std::atomic<bool> invitationSent{false};
  std::atomic<base::TimerHandle> invitationTimer{};

  // The next port number for a feed side, under the tables lock: the
  // counter runs from 1001 to 9999 and round again, and passes over
  // numbers that records in either table hold, so a number is never
  // handed out twice while its feed lives.
  std::uint16_t NextDynamicPortIDLocked();

  // Files the client record in the first reservation, in allocation
  // order, with a free seat, a minimum score not above the record's
  // preference score, and room for one of its domains. False when there
  // is none.
  bool ReserveSeat(const std::shared_ptr<ConnectedPeer>& record);
  // Gives back the seat that record holds; false when it holds none.
  bool ReleaseSeat(const std::shared_ptr<ConnectedPeer>& record);
  // Per mesh domain, the lowest preference score that still gets a seat;
  // a domain with no free seat gets no entry.
  std::vector<tessarin::DMS> CalculateLowestAvailableSeatScore() const;
  // Recomputes seatsDMS.
  void UpdateSeatsDMS();
  // A copy of the current list, as announced.
  std::vector<tessarin::DMS> SeatsDMS() const;
  // The reservations in allocation order, and a copy of their
  // occupancy (seats taken per reservation).
  const std::vector<Reservation>& ReservationAllocations() const { return reservationAllocations_; }
  std::vector<std::size_t> SeatsTaken() const;
  // The reservations with their occupants as they are at this moment.
  std::vector<Reservation> ReservationsCopy() const;

 private:
  bool IsHeldLocked(std::uint16_t port) const;
  std::vector<tessarin::DMS> LowestAvailableLocked() const;

  std::uint16_t nextDynamicPortID_ = kFirstDynamicPortID;
  mutable std::mutex seatLock_;
  std::vector<Reservation> reservationAllocations_;  // never resized after construction
  std::vector<tessarin::DMS> seatsDMS_;
};

// Makes the state and installs its domains as the PTP engine's mesh
// domains, so that datagrams of these domains go to the feeds.
std::unique_ptr<State> NewState(const core::TessarinConfig& config, const ptp::ClockIDField& clock,
                                const std::function<void(std::set<std::uint8_t>)>& set_tessarin_domains);

}  // namespace velkarin::mesh
