// Any text into the port's identity edits: each edit either changes the
// identity and answers its success text, or answers its failure text and
// leaves the identity as it was; the listings never fail on a value an
// edit stored.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "quiet_log.h"
#include "ptp/identity/peer_identity.h"

namespace {

using velkarin::ptp::PeerIdentityCell;

bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Whether a JSON association listing shows an entry that could not be
// written ("<index>:json: ..."). A stored value can hold that text itself,
// but a JSON value never starts with a letter j, nor does an indented
// value's continuation line start with a digit.
bool ListsAnError(const std::string& listing) {
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    const std::string_view line(listing.data() + at, end - at);
    const std::size_t digits = line.find_first_not_of("0123456789");
    if (digits > 0 && digits != std::string_view::npos && line.substr(digits).starts_with(":json: ")) return true;
    at = end + 1;
  }
  return false;
}

void Check(PeerIdentityCell& cell, std::uint8_t op, std::string_view text) {
  const auto before = cell.Current();
  std::string answer;
  bool failed = false;
  switch (op % 4) {
    case 0:
      answer = cell.SetPeerInfoJSONData(text);
      failed = StartsWith(answer, "peer data not set: ");
      if (!failed && answer != "peer data set ok") std::abort();
      break;
    case 1:
      answer = cell.AddPeerInfoJSONAssociation(text);
      failed = StartsWith(answer, "did not add: ");
      if (!failed && answer != "added " + std::to_string(before->AssociationsJSON.size()) + ":{" + std::string(text) + "}")
        std::abort();
      break;
    case 2:
      answer = cell.DeletePeerInfoJSONAssociation(static_cast<int>(text.size()) - 2);
      failed = StartsWith(answer, "out of bounds: ");
      break;
    default:
      answer = cell.AddPeerInfoAssociation(text);
      break;
  }
  if (failed && cell.Current() != before) std::abort();
  if (StartsWith(cell.GetPeerInfoJSONData(), "error: ")) std::abort();
  if (ListsAnError(cell.GetPeerInfoJSONAssociations())) std::abort();
  (void)cell.GetPeerInfoAssociations();
}

}  // namespace

VELKARIN_FUZZ_TARGET(ptp_identity) {
  if (size == 0) return 0;
  velkarin::fuzz::QuietLog();
  // A store of the input's own: one kept across inputs gathers every
  // association ever added, and each input then copies them all.
  std::mutex lock;
  velkarin::core::PeerIdentities store("", lock, [](std::string_view) {});
  velkarin::ptp::PeerIdentityCells cells(store);
  auto cell = cells.NewIdentity("fuzz");
  // Up to four edits, the texts separated by 0x00 bytes.
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::uint8_t op = data[0];
  for (int i = 0; i < 4 && !rest.empty(); ++i, op = static_cast<std::uint8_t>(op >> 2 | op << 6)) {
    const auto end = rest.find('\0');
    Check(*cell, op, rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return 0;
}
