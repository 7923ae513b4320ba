#pragma once
// The mesh node: this agent's identity on the peer-to-peer host. It builds
// the header every mesh message starts with, signs messages with the node
// key, authenticates what peers send, and sends one set-up message per
// stream.
//
// The node holds no lock of its own; the host, its peer store and the key
// are safe to use from any task, so every operation may run on several
// tasks at once.
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "base/result.h"
#include "base/time.h"
#include "base/time_base.h"
#include "base/timer_service.h"
#include "core/logging/logger.h"
#include "mesh/ptpsetup.pb.h"
#include "p2p/host/host.h"

namespace velkarin::mesh {

// The version of the set-up and announcement protocols.
inline constexpr std::string_view kProtocolVersion = "1.0.1";
// Every header's clientVersion.
inline constexpr std::string_view kClientVersion = "setup-announce/1.0.1";
// How long one send may take from opening the stream to closing it.
inline constexpr base::Duration kSendLimit = 10 * base::kSecond;

class Node {
 public:
  // The timers bound a send; they run on the time base that also stamps
  // the headers.
  explicit Node(p2p::Host& host, base::TimeBase& time = base::RealTimeBase(),
                base::TimerService& timers = base::SharedTimerService());

  p2p::Host& GetHost() { return host_; }
  const core::Logger& GetLogger() const { return logger_; }

  // A header for a message from this node: the protocol version, the time
  // in whole seconds, the identifier given, this node's peer ID and public
  // key. The signature is left empty.
  tessarin::MessageData NewMessageData(std::string id, bool gossip) const;

  // The node key's signature of the message encoded with its sign field
  // empty (as the caller hands it over).
  base::Result<std::string> signProtoMessage(const google::protobuf::MessageLite& message) const;
  base::Result<std::string> signData(std::string_view data) const;

  // Whether message, with header data (a part of message, or null when it
  // has none), was signed by the node its header names. With stream_peer,
  // the message came on a stream from that peer, who must be that node.
  // The signature field is cleared while the message is encoded again and
  // then put back.
  bool authenticateMessage(google::protobuf::MessageLite& message, tessarin::MessageData* data,
                           const std::optional<p2p::PeerId>& stream_peer = std::nullopt) const;
  // Whether signature is the signature of data by the key encoded in
  // public_key, and that key is the key of peer.
  bool verifyData(std::string_view data, std::string_view signature, const p2p::PeerId& peer,
                  std::string_view public_key) const;

  // Opens a stream to peer for protocol, writes the encoded message as
  // its whole content and closes it, all within kSendLimit. True when it
  // was sent.
  bool sendProtoMessage(const p2p::PeerId& peer, const std::string& protocol,
                        const google::protobuf::MessageLite& message) const;

 private:
  // The claimed key of a header, when it decodes and names peer; else the
  // reason is logged.
  std::optional<p2p::PublicKey> ClaimedKey(const p2p::PeerId& peer, std::string_view public_key) const;
  bool VerifySignature(const p2p::PublicKey& key, std::string_view data, std::string_view signature) const;
  bool WriteAndClose(p2p::Stream& stream, const std::string& bytes, std::stop_token stop) const;

  p2p::Host& host_;
  base::TimeBase& time_;
  base::TimerService& timers_;
  core::Logger logger_{"Tessarin/Node"};
};

// authenticateMessage of a set-up message or an announcement, given its
// own header.
template <class Message>
bool Authenticate(const Node& node, Message& message, const std::optional<p2p::PeerId>& stream_peer) {
  return node.authenticateMessage(message, message.has_messagedata() ? message.mutable_messagedata() : nullptr,
                                  stream_peer);
}

}  // namespace velkarin::mesh
