// Identify messages from a peer that sends anything: decoding ends in a
// message or an error; a decoded message encodes and decodes back to
// itself; filing it under a peer its key does not name changes nothing,
// and filing it under its own key's peer keeps what it said.
#include <cstdint>
#include <cstdlib>

#include "base/virtual_time_base.h"
#include "fuzz_input.h"
#include "p2p/host/peer_store.h"
#include "p2p/identify/identify.h"

using namespace velkarin::p2p;

namespace {

bool Same(const IdentifyInfo& a, const IdentifyInfo& b) {
  return a.protocol_version == b.protocol_version && a.agent_version == b.agent_version &&
         a.public_key == b.public_key && a.listen_addresses == b.listen_addresses &&
         a.observed_address == b.observed_address && a.protocols == b.protocols;
}

// A peer no fuzz input's key names.
const PeerId& Stranger() {
  static const PeerId peer = [] {
    Bytes seed(32, 0x11);
    return PeerId::FromPublicKey(PrivateKey::FromRaw(KeyType::kEd25519, seed)->public_key());
  }();
  return peer;
}

void File(const IdentifyInfo& info) {
  velkarin::base::VirtualTimeBase time;
  for (const auto kind : {IdentifyKind::kAnswer, IdentifyKind::kPush}) {
    BasicPeerStore store(time);
    const bool filed = ApplyIdentify(store, Stranger(), info, kPermanentAddressTtl, kind).ok();
    if (filed != (!info.public_key || Stranger().Matches(*info.public_key))) std::abort();
    if (!filed && !store.Peers().empty()) std::abort();
    if (!info.public_key) continue;
    const PeerId own = PeerId::FromPublicKey(*info.public_key);
    if (!ApplyIdentify(store, own, info, kPermanentAddressTtl, kind).ok()) std::abort();
    if (store.GetPublicKey(own) != info.public_key) std::abort();
    if (kind == IdentifyKind::kAnswer && store.Protocols(own) != info.protocols) std::abort();
    if (store.Addresses(own).size() > info.listen_addresses.size()) std::abort();
  }
}

}  // namespace

VELKARIN_FUZZ_TARGET(identify) {
  const auto decoded = DecodeIdentify(ByteView(data, size));
  if (!decoded.ok()) return 0;
  if (const auto encoded = EncodeIdentify(*decoded); encoded.ok()) {
    const auto again = DecodeIdentify(*encoded);
    if (!again.ok() || !Same(*again, *decoded)) std::abort();
  }
  File(*decoded);
  return 0;
}
