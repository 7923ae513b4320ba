/*
 * Splits the offered seats into score-ordered reservations, keeps track of who occupies them, and
 * hands out feed port numbers. The constructor snapshots the settings, then parses the reservation
 * texts against the snapshot's domains; the resulting list keeps its shape, and only its occupants
 * change. ReserveSeat and ReleaseSeat change them under the seat lock and refresh seatsDMS_ in the
 * same step, so the announced scores follow the occupancy. Port numbers are separate: they depend
 * on both feed tables, and the caller must hold the tables lock.
 */
#include "mesh/state.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "base/numeric.h"
#include "base/text.h"

namespace velkarin::mesh {

namespace {

// A percent that makes sense of the seats: finite and not negative. A
// negative one would add seats beyond the offer and NaN cannot be rounded.
std::optional<double> ParsePercent(std::string_view text) {
  if (!text.empty() && text.back() == '%') text.remove_suffix(1);
  // std::from_chars takes a minus sign but no plus, so a leading plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the parse to stop at the end of the text rejects trailing characters: "50x" reads as
  // 50 but stops before the x.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // signbit also turns away -0, which a comparison with zero would let through.
  if (!std::isfinite(value) || std::signbit(value)) return std::nullopt;
  return value;
}

// The reservation's domain: the first listed number that is a mesh
// domain; none (any domain) when no listed number is.
std::set<std::uint32_t> RestrictedDomains(std::string_view list, const std::set<std::uint32_t>& mesh_domains) {
  for (const auto part : base::Split(list, ',')) {
    const auto number = base::ParseInt64(part);
    if (!number.ok() || *number < 0 || *number > static_cast<std::int64_t>(UINT32_MAX)) continue;
    const auto domain = static_cast<std::uint32_t>(*number);
    // For mesh domains {1, 2}, the list "7,2,1" gives {2}: 7 is passed over and 1 is not reached.
    if (mesh_domains.count(domain) > 0) return {domain};
  }
  return {};
}

// Score and parameters of one text, or none when it does not parse.
std::optional<std::pair<std::int64_t, ReservationParameters>> ParseReservation(
    std::string_view text, const std::set<std::uint32_t>& mesh_domains) {
  const auto parts = base::Split(text, ':');
  if (parts.size() < 2) return std::nullopt;
  const auto score = base::ParseInt64(parts[0]);
  if (!score.ok()) return std::nullopt;
  const auto percent = ParsePercent(parts[1]);
  if (!percent) return std::nullopt;
  ReservationParameters parameters{*percent / 100, {}};
  if (parts.size() == 3) parameters.domains = RestrictedDomains(parts[2], mesh_domains);
  return std::make_pair(*score, std::move(parameters));
}

}  // namespace

TessarinConfig MakeTessarinConfig(const core::TessarinConfig& config, const ptp::ClockIDField& clock) {
  TessarinConfig c;
  c.serverSeatsToOffer = config.seats_to_offer;
  c.clientSeatsToFill = config.seats_to_fill;
  c.concurrentSourcesLimit = config.concurrent_sources;
  for (const auto d : config.domains) {
    c.domains.push_back(d);
    c.domainsHT.insert(d);
  }
  c.clockID = clock;
  c.preferenceScore = config.preference_score;
  c.isBetterFactor = config.advanced.is_better_factor;
  c.eosWeight = config.advanced.eos_weight;
  c.baseHopCost = config.advanced.base_hop_cost;
  c.swtsCost = config.advanced.swts_cost;
  c.hwtsCost = config.advanced.hwts_cost;
  return c;
}

// Percentages are of the whole offer, not of what remains. For example, 10 seats with "128:50%"
// and "64:25%" give blocks of 5 and 3, since 2.5 rounds up to 3, and an open block of 2 with score
// 0.
std::vector<Reservation> CreateReservationAllocations(const std::vector<std::string>& texts, std::int64_t seats,
                                                      const std::set<std::uint32_t>& mesh_domains) {
  // By score; a later text of the same score serves in place of the earlier.
  std::map<std::int64_t, ReservationParameters> by_score;
  for (const auto& text : texts) {
    if (auto parsed = ParseReservation(text, mesh_domains)) by_score[parsed->first] = std::move(parsed->second);
  }
  std::vector<Reservation> out;
  // A negative offer is no seat at all, not blocks of negative size.
  seats = std::max<std::int64_t>(seats, 0);
  std::int64_t remaining = seats;
  for (auto it = by_score.rbegin(); it != by_score.rend(); ++it) {
    const double wanted = std::round(static_cast<double>(seats) * it->second.percentage);
    // The percent has no upper limit, so the product can pass the int64 range; the saturating cast
    // then yields a block too large for the check below.
    const auto block = base::SaturatingCast<std::int64_t>(wanted);
    // A block that does not fit ends the loop, so lower-scored reservations are dropped too and
    // the seats left go to the open remainder. With 60% and 50% of 10 seats, the second block
    // needs 5 when only 4 are left.
    if (remaining < block) break;
    out.push_back(Reservation{it->first, block, it->second.domains, {}});
    remaining -= block;
  }
  if (remaining >= 1) out.push_back(Reservation{0, remaining, {}, {}});
  return out;
}

// config is declared before reservationAllocations_, so domainsHT is already filled when the texts
// are parsed.
State::State(const core::TessarinConfig& c, const ptp::ClockIDField& clock)
    : config(MakeTessarinConfig(c, clock)),
      reservationAllocations_(CreateReservationAllocations(c.reservations, c.seats_to_offer, config.domainsHT)) {}

std::uint16_t State::NextDynamicPortIDLocked() {
  // The range is 9999 - 1001 + 1 = 8999 numbers, so the loop below tries each number once before
  // it ends.
  constexpr int kRange = kLastDynamicPortID - kFirstDynamicPortID + 1;
  const auto take = [this] {
    const std::uint16_t port = nextDynamicPortID_;
    nextDynamicPortID_ = port == kLastDynamicPortID ? kFirstDynamicPortID : static_cast<std::uint16_t>(port + 1);
    return port;
  };
  for (int tries = 0; tries < kRange; ++tries) {
    if (const auto port = take(); !IsHeldLocked(port)) return port;
  }
  // Every number is held: there is no free one to give.
  return take();
}

bool State::IsHeldLocked(std::uint16_t port) const {
  for (const auto* table : {&serverPeers, &clientPeers}) {
    for (const auto& [id, record] : *table) {
      if (record->localPortNumber == port) return true;
    }
  }
  return false;
}

bool State::ReserveSeat(const std::shared_ptr<ConnectedPeer>& record) {
  std::lock_guard guard(seatLock_);
  for (auto& reservation : reservationAllocations_) {
    if (!reservation.HasFreeSeat() || reservation.minimumScore > record->preferenceScore) continue;
    bool admitted = false;
    for (const auto d : record->domain) admitted = admitted || reservation.Admits(d);
    if (!admitted) continue;
    // Occupants are keyed by peer ID: a newer record of the same peer in this reservation replaces
    // the older one without taking another seat.
    reservation.peersOccupying[record->peerID] = record;
    // The raw pointer stays valid because the vector is not resized after construction.
    record->reservationAllocation = &reservation;
    seatsDMS_ = LowestAvailableLocked();
    return true;
  }
  return false;
}

bool State::ReleaseSeat(const std::shared_ptr<ConnectedPeer>& record) {
  std::lock_guard guard(seatLock_);
  Reservation* reservation = record->reservationAllocation;
  if (reservation == nullptr) return false;
  // Only this record's own seat: a newer record of the same peer keeps its.
  const auto it = reservation->peersOccupying.find(record->peerID);
  if (it == reservation->peersOccupying.end() || it->second != record) return false;
  // The record's reservationAllocation stays set, but a second release finds no matching occupant
  // and returns false.
  reservation->peersOccupying.erase(it);
  seatsDMS_ = LowestAvailableLocked();
  return true;
}

std::vector<tessarin::DMS> State::CalculateLowestAvailableSeatScore() const {
  std::lock_guard guard(seatLock_);
  return LowestAvailableLocked();
}

std::vector<tessarin::DMS> State::LowestAvailableLocked() const {
  std::vector<tessarin::DMS> out;
  for (const auto domain : config.domainsHT) {
    std::optional<std::int64_t> lowest;
    // Allocation runs from the highest score down, so the last one open
    // to the domain is the lowest score that gets a seat.
    for (const auto& reservation : reservationAllocations_) {
      if (reservation.Admits(domain) && reservation.HasFreeSeat()) lowest = reservation.minimumScore;
    }
    if (!lowest) continue;
    auto& entry = out.emplace_back();
    entry.set_domain(domain);
    entry.set_minimumscore(*lowest);
  }
  return out;
}

// The constructor leaves seatsDMS_ empty, so until this runs or a seat changes hands, SeatsDMS
// returns an empty list.
void State::UpdateSeatsDMS() {
  std::lock_guard guard(seatLock_);
  seatsDMS_ = LowestAvailableLocked();
}

std::vector<tessarin::DMS> State::SeatsDMS() const {
  std::lock_guard guard(seatLock_);
  return seatsDMS_;
}

std::vector<std::size_t> State::SeatsTaken() const {
  std::lock_guard guard(seatLock_);
  std::vector<std::size_t> out;
  for (const auto& reservation : reservationAllocations_) out.push_back(reservation.peersOccupying.size());
  return out;
}

// The occupant maps are copied but the records are shared, and their reservationAllocation still
// points into the live list, not into the copy.
std::vector<Reservation> State::ReservationsCopy() const {
  std::lock_guard guard(seatLock_);
  return reservationAllocations_;
}

std::unique_ptr<State> NewState(const core::TessarinConfig& config, const ptp::ClockIDField& clock,
                                const std::function<void(std::set<std::uint8_t>)>& set_tessarin_domains) {
  auto state = std::make_unique<State>(config, clock);
  if (set_tessarin_domains) set_tessarin_domains({config.domains.begin(), config.domains.end()});
  return state;
}

}  // namespace velkarin::mesh
