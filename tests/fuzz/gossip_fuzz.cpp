// The publish/subscribe router against a peer that sends anything as an
// RPC: bytes that are no RPC are refused, the rest handled; whatever the
// router sends back is an RPC within the frame limit, whatever it delivers
// is of the topic it subscribes to, and a heartbeat and a publication after
// it go through. The router subscribes to the topic the seeds use,
// so their messages and control reach every path.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/virtual_time_base.h"
#include "fuzz_input.h"
#include "p2p/gossipsub/router.h"
#include "p2p/gossipsub/rpc_stream.h"

using namespace velkarin;
using namespace velkarin::p2p;

namespace {

const std::string kFuzzTopic = "announcement";

// Fixed keys, so the seeds' messages (signed by the peer's key, the
// Ed25519 seed of 32 bytes 0x02) and their IDs mean the same on every run.
const PrivateKey& RouterKey() {
  static const PrivateKey key = PrivateKey::FromRaw(KeyType::kSecp256k1, Bytes(32, 0x01)).value();
  return key;
}

const PrivateKey& PeerKey() {
  static const PrivateKey key = PrivateKey::FromRaw(KeyType::kEd25519, Bytes(32, 0x02)).value();
  return key;
}

class CheckingSink final : public gossipsub::RouterSink {
 public:
  void Send(const PeerId&, Bytes rpc) override {
    gossipsub::pb::RPC decoded;
    if (rpc.size() > gossipsub::kMaxRpcBytes || !decoded.ParseFromArray(rpc.data(), static_cast<int>(rpc.size()))) {
      std::abort();
    }
  }
  void Deliver(const gossipsub::Message& message) override {
    if (message.topic != kFuzzTopic) std::abort();
  }
};

}  // namespace

VELKARIN_FUZZ_TARGET(gossip) {
  base::VirtualTimeBase time;
  CheckingSink sink;
  gossipsub::Router router(RouterKey(), time, {}, sink, 1);
  const PeerId peer = PeerId::FromPublicKey(PeerKey().public_key());
  router.Subscribe(kFuzzTopic);
  router.AddPeer(peer);
  const ByteView input(data, size);
  gossipsub::pb::RPC decoded;
  const bool decodes = size <= gossipsub::kMaxRpcBytes && decoded.ParseFromArray(data, static_cast<int>(size));
  if (router.HandleRpc(peer, input).ok() != decodes) std::abort();
  time.Advance(base::kSecond);
  router.Heartbeat();
  const Bytes payload(data, data + std::min<std::size_t>(size, 64));
  if (!router.Publish(kFuzzTopic, payload).ok()) std::abort();
  return 0;
}
