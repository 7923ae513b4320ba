// Reservation and capability texts as an operator might write them: the
// first byte is the number of seats offered, the rest lines of text, each
// used as a reservation and as a capability. Reservations never offer more
// seats than there are, come highest score first with the open remainder
// last, are for at most one mesh domain, and seat and release requesters
// to an empty house; capabilities parse and merge; the advertised quality
// is computed, or the process would end on an "hqosc" number that is no
// decimal integer, and only then.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/exit_hook.h"
#include "base/text.h"
#include "fuzz_input.h"
#include "mesh/scores.h"
#include "quiet_log.h"

using namespace velkarin;

namespace {

struct ExitCalled {};

// A distinct peer ID per number, as a sha2-256 multihash.
p2p::PeerId PeerAt(std::int64_t n) {
  p2p::Bytes bytes(34, 0);
  bytes[0] = 0x12;
  bytes[1] = 0x20;
  for (int i = 0; i < 8; ++i) bytes[2 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return *p2p::PeerId::FromBytes(bytes);
}

// The score of a text, or the highest one.
std::int64_t ScoreOf(const std::vector<std::string>& texts, std::size_t i) {
  if (texts.empty()) return INT64_MAX;
  const auto score = base::ParseInt64(base::Split(texts[i % texts.size()], ':')[0]);
  return score.ok() ? *score : INT64_MAX;
}

void CheckAllocations(const std::vector<mesh::Reservation>& blocks, std::int64_t seats,
                      const std::set<std::uint32_t>& domains) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    if (b.seatsTotal < 0 || b.domains.size() > 1) std::abort();
    for (const auto d : b.domains) {
      if (domains.count(d) == 0) std::abort();
    }
    const bool remainder = i + 1 == blocks.size() && b.minimumScore == 0 && b.domains.empty();
    if (i > 0 && !remainder && b.minimumScore >= blocks[i - 1].minimumScore) std::abort();
    total += b.seatsTotal;
  }
  if (total > std::max<std::int64_t>(seats, 0)) std::abort();
}

// Requesters with the texts' scores take no more seats than offered, and
// each gives its seat back once.
void CheckSeats(const std::vector<std::string>& texts, std::int64_t seats) {
  core::TessarinConfig settings;
  settings.seats_to_offer = seats;
  settings.reservations = texts;
  settings.domains = {115, 116};
  mesh::State state(settings, {});
  std::vector<std::shared_ptr<mesh::ConnectedPeer>> seated;
  for (std::int64_t i = 0; i <= seats; ++i) {
    auto record = std::make_shared<mesh::ConnectedPeer>(PeerAt(i));
    record->preferenceScore = ScoreOf(texts, static_cast<std::size_t>(i));
    record->domain = {i % 2 == 0 ? 115u : 116u};
    if (!state.ReserveSeat(record)) continue;
    seated.push_back(record);
    for (const auto& entry : state.SeatsDMS()) {
      if (state.config.domainsHT.count(entry.domain()) == 0) std::abort();
    }
  }
  if (static_cast<std::int64_t>(seated.size()) > std::max<std::int64_t>(seats, 0)) std::abort();
  for (const auto& record : seated) {
    if (!state.ReleaseSeat(record) || state.ReleaseSeat(record)) std::abort();
  }
  for (const auto taken : state.SeatsTaken()) {
    if (taken != 0) std::abort();
  }
}

void CheckCapabilities(const std::vector<std::string>& texts) {
  const auto own = mesh::ParseCapabilities(texts);
  std::vector<tessarin::Capability> upstream;
  for (const auto& [type, parameters] : own) {
    upstream.emplace_back();
    upstream.back().set_capabilitytype(type);
    upstream.back().set_parameters(parameters);
  }
  const auto merged = mesh::MergeCapabilities({}, upstream);
  if (merged.size() != own.size()) std::abort();

  core::TessarinConfig settings;
  settings.domains = {115};
  mesh::State state(settings, {});
  mesh::ScoreStore store(state, texts, mesh::ScoreEnvironment{[] { return 0; }, [] { return false; }, {}});
  const auto hqosc = own.find("hqosc");
  const bool fatal = hqosc != own.end() && !base::ParseInt64(hqosc->second).ok();
  bool exited = false;
  const auto previous = base::SetExitHook([](int) { throw ExitCalled{}; });
  try {
    std::lock_guard lock(state.tablesLock);
    store.CalculateHopDistance();
  } catch (const ExitCalled&) {
    exited = true;
  }
  base::SetExitHook(previous);
  if (exited != fatal) std::abort();
}

}  // namespace

VELKARIN_FUZZ_TARGET(mesh_texts) {
  fuzz::QuietLog();
  if (size == 0 || size > 4096) return 0;
  const std::int64_t seats = static_cast<std::int8_t>(data[0]) % 32;
  std::vector<std::string> texts;
  for (const auto line : base::Split(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), '\n')) {
    texts.emplace_back(line);
  }
  CheckAllocations(mesh::CreateReservationAllocations(texts, seats, {115, 116}), seats, {115, 116});
  CheckSeats(texts, seats);
  CheckCapabilities(texts);
  return 0;
}
