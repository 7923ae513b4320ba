// Multicast DNS datagrams from the local network: either refused, or read
// into a message that, when it can be written, writes and reads back as
// the same message. What the service makes of a message (whether it asks
// for the service, which peers it announces) never fails, and never yields
// this node, a peer without addresses or a loopback address.
#include <cstdint>
#include <cstdlib>
#include <numeric>

#include "fuzz_input.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/mdns/dns_message.h"
#include "p2p/mdns/mdns_records.h"

namespace {

const velkarin::p2p::PeerId& Self() {
  static const velkarin::p2p::PeerId self = [] {
    velkarin::p2p::Bytes raw(32);
    std::iota(raw.begin(), raw.end(), std::uint8_t{1});
    const auto key = velkarin::p2p::PrivateKey::FromRaw(velkarin::p2p::KeyType::kSecp256k1, raw);
    if (!key.ok()) std::abort();
    return velkarin::p2p::PeerId::FromPublicKey(key->public_key());
  }();
  return self;
}

}  // namespace

VELKARIN_FUZZ_TARGET(mdns) {
  using namespace velkarin::p2p::mdns;
  const auto message = ParseDnsMessage({data, size});
  if (!message.ok()) return 0;
  (void)AsksForService(*message, "velkarin.local");
  for (const auto& peer : PeersFromResponse(*message, "velkarin.local", "peer1", Self())) {
    if (peer.id == Self() || peer.addresses.empty()) std::abort();
    for (const auto& address : peer.addresses) {
      if (IsLoopback(address)) std::abort();
    }
  }
  // Written, a message may outgrow the limit: its pointers may have named
  // records that reading left out.
  const auto written = WriteDnsMessage(*message);
  if (!written.ok()) return 0;
  const auto reread = ParseDnsMessage(*written);
  if (!reread.ok() || !(*reread == *message)) std::abort();
  return 0;
}
