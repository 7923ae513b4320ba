#pragma once
// The foreign-seat table: the latest announcement of at most 20 announcers
// that would admit this node, each forgotten 30 s after its last accepted
// announcement, and their order by announced root distance, from which
// the controller picks the announcer to ask for a feed.
//
// The entries live in the mesh state under the state's lock, and so does
// the order; choosing an upstream also takes the tables lock, after the
// state's lock.
#include <memory>
#include <optional>

#include "base/result.h"
#include "base/time.h"
#include "base/timer_service.h"
#include "mesh/ptpsetup.pb.h"
#include "mesh/scores.h"
#include "mesh/state.h"
#include "p2p/crypto/peer_id.h"

namespace velkarin::mesh {

inline constexpr std::size_t kForeignSeatsLimit = 20;
inline constexpr base::Duration kAnnouncementLifetime = 30 * base::kSecond;
// A blacklisted announcer is passed over for this many of its announcements.
inline constexpr int kBlacklistAnnouncements = 10;

class ForeignSeatTable : public std::enable_shared_from_this<ForeignSeatTable> {
 public:
  // The expiry timers hold the table weakly, so it is always made shared.
  static std::shared_ptr<ForeignSeatTable> Make(State& state, base::TimerService& timers);
  // Cancels the expiry timers and empties the table.
  ~ForeignSeatTable();
  ForeignSeatTable(const ForeignSeatTable&) = delete;
  ForeignSeatTable& operator=(const ForeignSeatTable&) = delete;

  // Files an authenticated announcement, when its announcer can be named,
  // it carries a quality and it would admit this node.
  void Receive(const tessarin::PTPSetupCapacityAnnounceMessage& announcement);

  // The announcers that are not blacklisted, by ascending announced root
  // distance.
  void CalculateRootDistanceOrder();
  PairList RootDistanceOrder() const;
  // Passes the announcer over for its next ten announcements.
  void BlacklistPeer(const p2p::PeerId& peer);

  // The announcer to ask for a feed, with its announced root distance:
  // the nearest one that feeds or is fed by this node in no way and
  // advertises a capability, one advertising "utcsource" first unless
  // any_capability is set. Errors "No peers available. Can't get min root
  // distance." and "No peer available that are not already a client or a
  // server".
  base::Result<Pair> GetBestServerAvailable(bool any_capability);

 private:
  ForeignSeatTable(State& state, base::TimerService& timers) : state_(state), timers_(timers) {}

  bool Qualifies(const tessarin::PTPSetupCapacityAnnounceMessage& announcement) const;
  void RefreshLocked(ForeignVelkarin& entry, const tessarin::PTPSetupCapacityAnnounceMessage& announcement);
  void AdmitLocked(const p2p::PeerId& peer, const tessarin::PTPSetupCapacityAnnounceMessage& announcement);
  void Expire(const p2p::PeerId& peer, base::TimerHandle expiry);
  void RecomputeLocked();
  // The first announcer of the order that qualifies, under both locks.
  std::optional<Pair> WalkLocked(bool any_capability) const;

  State& state_;
  base::TimerService& timers_;
  PairList order_;  // under the state's lock
};

}  // namespace velkarin::mesh
