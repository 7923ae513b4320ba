// Set-up bytes from a peer that sends anything, and the same bytes read as
// an announcement: decoding ends in a message or an error; authentication
// ends in true or false and leaves the message as it came; a message taken
// as genuine names the stream's peer; and any decodable message, signed
// afresh by a node, authenticates at the receiver from its encoded bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/virtual_time_base.h"
#include "fuzz_input.h"
#include "mesh/node.h"
#include "identity_host.h"
#include "quiet_log.h"

using namespace velkarin;

namespace {

using fuzz::IdentityHost;

struct Nodes {
  IdentityHost sender_host{0x21};
  IdentityHost receiver_host{0x42};
  base::VirtualTimeBase time;
  base::TimerService timers{time};
  mesh::Node sender{sender_host, time, timers};
  mesh::Node receiver{receiver_host, time, timers};
};

Nodes& TheNodes() {
  static Nodes* nodes = new Nodes();
  return *nodes;
}

// Authenticating leaves the bytes of the message as they were, and a
// message taken as genuine is from the node it names.
template <class Message>
void CheckAuthentication(Message& message, const std::optional<p2p::PeerId>& stream_peer) {
  const std::string before = message.SerializeAsString();
  const bool genuine = mesh::Authenticate(TheNodes().receiver, message, stream_peer);
  if (message.SerializeAsString() != before) std::abort();
  if (genuine && stream_peer && message.messagedata().nodeid() != stream_peer->ToText()) std::abort();
}

// The message signed as the sender signs it: its header now names the
// sender and carries the signature.
template <class Message>
void CheckSignedAfresh(Message message) {
  auto& nodes = TheNodes();
  auto* header = message.mutable_messagedata();
  header->set_nodeid(nodes.sender_host.Id().ToText());
  const auto key = nodes.sender_host.Key().public_key().Encode();
  header->set_nodepubkey(std::string(key.begin(), key.end()));
  header->clear_sign();
  const auto signature = nodes.sender.signProtoMessage(message);
  if (!signature.ok()) std::abort();
  header->set_sign(*signature);
  Message received;
  if (!received.ParseFromString(message.SerializeAsString())) std::abort();
  if (!mesh::Authenticate(nodes.receiver, received, nodes.sender_host.Id())) std::abort();
}

template <class Message>
void Feed(const std::uint8_t* data, std::size_t size, const std::optional<p2p::PeerId>& stream_peer) {
  Message message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return;
  CheckAuthentication(message, stream_peer);
  CheckSignedAfresh(message);
}

}  // namespace

VELKARIN_FUZZ_TARGET(mesh_setup) {
  fuzz::QuietLog();
  if (size > (1 << 20)) return 0;
  Feed<tessarin::PTPSetupPeerMessage>(data, size, TheNodes().sender_host.Id());
  Feed<tessarin::PTPSetupCapacityAnnounceMessage>(data, size, std::nullopt);
  return 0;
}
