/*
 * Takes inbound set-up streams from the host and turns each good one into a PeerMessage on the
 * peer queue. The constructor installs one handler per protocol; a handler passes the gate in
 * Serve, and Handle then reads, decodes, authenticates and queues the message. The gate is shared
 * by the handlers and the protocol object: it counts streams per peer and decides whether the
 * object may still be touched. Teardown relies on it: handlers are removed, waits are stopped, and
 * closing the gate waits for the last stream to leave.
 */
#include "mesh/setup_protocol.h"

#include <fmt/format.h>

namespace velkarin::mesh {

namespace {

constexpr SetupProtocol kProtocols[] = {SetupProtocol::kRequest, SetupProtocol::kResponse, SetupProtocol::kAck};

const char* AuthenticationFailure(SetupProtocol protocol) {
  switch (protocol) {
    case SetupProtocol::kRequest:
      return "Failed to authenticate PTPSetupRequest message";
    case SetupProtocol::kResponse:
      return "Failed to authenticate PTPSetupResponse message";
    case SetupProtocol::kAck:
      break;
  }
  return "Failed to authenticate PTPSetupAck message";
}

}  // namespace

const std::string& ProtocolIdentifier(SetupProtocol protocol) {
  switch (protocol) {
    case SetupProtocol::kRequest:
      return kSetupRequestProtocol;
    case SetupProtocol::kResponse:
      return kSetupResponseProtocol;
    case SetupProtocol::kAck:
      break;
  }
  return kSetupAckProtocol;
}

PTPSetupProtocol::PTPSetupProtocol(Node& node, PeerQueue& queue, std::stop_token stop, SetupStreamLimits limits)
    : node_(node),
      queue_(queue),
      limits_(limits),
      stop_{stop},
      gate_(std::make_shared<Gate>(limits.streams_per_peer)) {
  for (const auto protocol : kProtocols) {
    node_.GetHost().SetStreamHandler(ProtocolIdentifier(protocol),
                                     [gate = gate_, this, protocol](std::unique_ptr<p2p::Stream> stream) {
                                       Serve(gate, this, protocol, std::move(stream));
                                     });
  }
}

PTPSetupProtocol::~PTPSetupProtocol() {
  for (const auto protocol : kProtocols) node_.GetHost().RemoveStreamHandler(ProtocolIdentifier(protocol));
  // Stopping before Close matters: Close waits for running handlers, and one blocked in
  // queue_.Send could otherwise wait for a receiver that never comes.
  stop_.RequestStop();
  gate_->Close();
}

PTPSetupProtocol::Gate::Entry PTPSetupProtocol::Gate::Enter(const p2p::PeerId& peer) {
  std::lock_guard lock(mu_);
  if (closed_) return Entry::kClosed;
  auto& open = open_[peer];
  // With the default limit of 8, a peer's ninth concurrent stream finds open at 8 and gets kFull.
  if (open >= per_peer_) return Entry::kFull;
  ++open;
  return Entry::kIn;
}

void PTPSetupProtocol::Gate::Leave(const p2p::PeerId& peer) {
  std::lock_guard lock(mu_);
  // An entry goes when its count reaches zero, so an empty map means that no stream is being
  // handled, which is what Close waits for.
  if (auto it = open_.find(peer); it != open_.end() && --it->second == 0) open_.erase(it);
  if (open_.empty()) idle_.notify_all();
}

void PTPSetupProtocol::Gate::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.wait(lock, [this] { return open_.empty(); });
}

void PTPSetupProtocol::Serve(const std::shared_ptr<Gate>& gate, PTPSetupProtocol* self, SetupProtocol protocol,
                             std::unique_ptr<p2p::Stream> stream) {
  const p2p::PeerId peer = stream->RemotePeer();
  switch (gate->Enter(peer)) {
    case Gate::Entry::kClosed:
      stream->Reset();
      return;
    case Gate::Entry::kFull:
      stream->Reset();
      gate->logger.Error(fmt::format("Too many set-up streams open from {}: stream reset", peer.ToText()));
      return;
    case Gate::Entry::kIn:
      break;
  }
  self->Handle(protocol, *stream);
  // Leave comes last: once it has run, the destructor may finish, and self must not be used again.
  gate->Leave(peer);
}

void PTPSetupProtocol::Handle(SetupProtocol protocol, p2p::Stream& stream) {
  // One absolute deadline covers the whole message, so a slow sender gains no time by sending byte
  // by byte.
  stream.SetReadDeadline(std::chrono::steady_clock::now() + limits_.read_time);
  const auto bytes = p2p::ReadToEnd(stream, limits_.max_bytes, stop_.Token());
  if (!bytes.ok()) {
    stream.Reset();
    gate_->logger.Error(bytes.error());
    return;
  }
  stream.Close();
  PeerMessage received;
  if (!received.message.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    gate_->logger.Error("failed to decode " + received.message.GetTypeName());
    return;
  }
  if (!Authenticate(node_, received.message, stream.RemotePeer())) {
    gate_->logger.Error(AuthenticationFailure(protocol));
    return;
  }
  // The protocol comes from the handler and the address from the stream, not from anything the
  // message says.
  received.protocol = protocol;
  received.remote_ip = stream.RemoteIp();
  queue_.Send(std::move(received), stop_.Token());
}

std::unique_ptr<PTPSetupProtocol> NewPTPSetupProtocol(Node& node, PeerQueue& queue, std::stop_token stop,
                                                      SetupStreamLimits limits) {
  return std::make_unique<PTPSetupProtocol>(node, queue, std::move(stop), limits);
}

}  // namespace velkarin::mesh
