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
  if (cell.GetPeerInfoJSONAssociations().find(":json: ") != std::string::npos) std::abort();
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
