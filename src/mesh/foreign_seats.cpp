/*
 * Keeps a bounded table of announcers that would admit this node and picks from it the one to ask
 * for a feed. Receive filters an announcement, then refreshes the known entry or admits a new one,
 * and an expiry timer per entry removes it when announcements stop. RecomputeLocked rebuilds the
 * sorted order from the table, and GetBestServerAvailable walks that order. Methods ending in
 * Locked expect the caller to hold the state's lock.
 */
#include "mesh/foreign_seats.h"

#include <algorithm>

namespace velkarin::mesh {

std::shared_ptr<ForeignSeatTable> ForeignSeatTable::Make(State& state, base::TimerService& timers) {
  return std::shared_ptr<ForeignSeatTable>(new ForeignSeatTable(state, timers));
}

// The entries sit in the shared state rather than in this object, so the state and the timer
// service must outlive the table. A callback that still runs afterwards finds its weak reference
// expired and does nothing.
ForeignSeatTable::~ForeignSeatTable() {
  std::lock_guard lock(state_.lock);
  for (const auto& [peer, entry] : state_.foreignSeats) timers_.Cancel(entry.timer);
  state_.foreignSeats.clear();
}

void ForeignSeatTable::Receive(const tessarin::PTPSetupCapacityAnnounceMessage& announcement) {
  const auto peer = p2p::PeerId::FromText(announcement.messagedata().nodeid());
  if (!peer.ok() || !announcement.has_upstreamquality()) return;
  std::lock_guard lock(state_.lock);
  // A known announcer whose new announcement no longer qualifies gets no refresh either, so its
  // old entry stays until its timer runs out.
  if (!Qualifies(announcement)) return;
  const auto known = state_.foreignSeats.find(*peer);
  if (known != state_.foreignSeats.end()) {
    RefreshLocked(known->second, announcement);
  } else {
    AdmitLocked(*peer, announcement);
  }
}

// Only entries for this node's own domains count.
bool ForeignSeatTable::Qualifies(const tessarin::PTPSetupCapacityAnnounceMessage& announcement) const {
  const auto& config = state_.config;
  // One matching entry is enough. With a preferenceScore of 5, a minimum score of 5 for a
  // configured domain qualifies and 6 does not; an announcement without entries never does.
  return std::any_of(announcement.domainminimumscores().begin(), announcement.domainminimumscores().end(),
                     [&](const tessarin::DMS& dms) {
                       return config.domainsHT.count(dms.domain()) > 0 && dms.minimumscore() <= config.preferenceScore;
                     });
}

void ForeignSeatTable::RefreshLocked(ForeignVelkarin& entry,
                                     const tessarin::PTPSetupCapacityAnnounceMessage& announcement) {
  // A timer that has fired already is removing the entry.
  if (!timers_.Reset(entry.timer, kAnnouncementLifetime)) return;
  if (entry.blacklisted > 0) --entry.blacklisted;
  // Compared before the next line overwrites the stored message, which would make the two equal.
  const bool changed = !Equals(announcement.upstreamquality(), &entry.announceMessage.upstreamquality());
  entry.announceMessage = announcement;
  if (changed) RecomputeLocked();
}

void ForeignSeatTable::AdmitLocked(const p2p::PeerId& peer,
                                   const tessarin::PTPSetupCapacityAnnounceMessage& announcement) {
  auto& table = state_.foreignSeats;
  std::optional<Pair> worst;
  if (!order_.pairs.empty()) worst = order_.pairs.back();
  const float worst_distance = worst ? worst->Value : 0;
  // NaN counts as worse than any distance, as in the order: an announcer
  // sending it can neither push others out nor hold its place against them.
  const bool better = PairList::ValueLess(announcement.upstreamquality().rootdistance(), worst_distance);
  // The limit matters only once the table is full: with 20 entries and a worst distance of 5.0, an
  // announcer at 5.0 is dropped and one at 3.0 goes on. Below the limit every distance is
  // admitted.
  if (table.size() >= kForeignSeatsLimit && !better) return;

  ForeignVelkarin entry;
  entry.announceMessage = announcement;
  // The callback captures a weak reference so that a pending timer does not keep the table alive.
  // Expire needs the state's lock, held here, so it cannot look for the entry before it is
  // inserted.
  entry.timer = timers_.Schedule(kAnnouncementLifetime, [table_ref = weak_from_this(), peer](base::TimerHandle expiry) {
    if (auto self = table_ref.lock()) self->Expire(peer, expiry);
  });
  table.insert_or_assign(peer, std::move(entry));
  // The newcomer goes in first, making 21 entries, and the farthest of the old order then goes
  // out, back to 20. Its timer is cancelled with it.
  if (table.size() > kForeignSeatsLimit && worst) {
    const auto pushed_out = table.find(worst->Key);
    if (pushed_out != table.end()) {
      timers_.Cancel(pushed_out->second.timer);
      table.erase(pushed_out);
    }
  }
  RecomputeLocked();
}

// An expiry removes only the entry it was made for: an announcer pushed
// out and admitted again has a new timer.
void ForeignSeatTable::Expire(const p2p::PeerId& peer, base::TimerHandle expiry) {
  std::lock_guard lock(state_.lock);
  const auto entry = state_.foreignSeats.find(peer);
  if (entry == state_.foreignSeats.end() || entry->second.timer != expiry) return;
  state_.foreignSeats.erase(entry);
  RecomputeLocked();
}

void ForeignSeatTable::CalculateRootDistanceOrder() {
  std::lock_guard lock(state_.lock);
  RecomputeLocked();
}

void ForeignSeatTable::RecomputeLocked() {
  PeerIDRootDistance distances;
  for (const auto& [peer, entry] : state_.foreignSeats) {
    // A blacklisted entry is left out of the order but keeps its seat and its timer.
    if (entry.blacklisted == 0) distances[peer] = entry.announceMessage.upstreamquality().rootdistance();
  }
  order_ = getSortedPairList(distances);
}

PairList ForeignSeatTable::RootDistanceOrder() const {
  std::lock_guard lock(state_.lock);
  return order_;
}

void ForeignSeatTable::BlacklistPeer(const p2p::PeerId& peer) {
  std::lock_guard lock(state_.lock);
  const auto entry = state_.foreignSeats.find(peer);
  if (entry == state_.foreignSeats.end()) return;
  // The count lives in the entry, so it is lost when the entry expires, and a repeated call sets
  // it back to ten rather than adding to it.
  entry->second.blacklisted = kBlacklistAnnouncements;
  RecomputeLocked();
}

base::Result<Pair> ForeignSeatTable::GetBestServerAvailable(bool any_capability) {
  std::lock_guard lock(state_.lock);
  if (order_.pairs.empty()) return base::MakeError("No peers available. Can't get min root distance.");
  std::lock_guard tables(state_.tablesLock);
  auto best = WalkLocked(any_capability);
  // The second pass accepts any advertised capability. If A at 1.0 lacks kUtcSource and B at 2.0
  // has it, B is chosen; if B is already a client or server, this pass gives A.
  if (!best && !any_capability) best = WalkLocked(true);
  if (!best) return base::MakeError("No peer available that are not already a client or a server");
  return *best;
}

std::optional<Pair> ForeignSeatTable::WalkLocked(bool any_capability) const {
  for (const auto& pair : order_.pairs) {
    if (state_.serverPeers.count(pair.Key) > 0 || state_.clientPeers.count(pair.Key) > 0) continue;
    const auto entry = state_.foreignSeats.find(pair.Key);
    if (entry == state_.foreignSeats.end()) continue;
    const auto& quality = entry->second.announceMessage.upstreamquality();
    if (quality.capabilities().empty()) continue;
    if (any_capability || HasCapability(quality, kUtcSource)) return pair;
  }
  return std::nullopt;
}

}  // namespace velkarin::mesh
