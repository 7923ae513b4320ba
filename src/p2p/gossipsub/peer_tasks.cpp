/*
 * Moves RPCs between the router's side and a peer's streams, one thread per task. The writer opens
 * its stream on its own thread, so RPCs can queue up meanwhile, then drains the queue until a stop
 * or a failed write. The reader hands each frame to the owner and ends at the first error from
 * either.
 */
#include "p2p/gossipsub/peer_tasks.h"

#include <algorithm>
#include <array>
#include <string>

#include "p2p/gossipsub/rpc_stream.h"

namespace velkarin::p2p::gossipsub {
namespace {

const std::array<std::string, 2> kOutboundProtocols{std::string(kMeshsubV11), std::string(kMeshsubV10)};

}  // namespace

PeerWriter::PeerWriter(PeerTaskOwner& owner, Host& host, PeerId peer, std::size_t capacity)
    : owner_(owner),
      host_(host),
      peer_(std::move(peer)),
      queue_(std::max<std::size_t>(capacity, 1)),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

void PeerWriter::Run(std::stop_token stop) {
  auto stream = host_.NewStream(peer_, kOutboundProtocols, stop);
  if (stream.ok()) {
    WriteQueued(**stream, stop);
    (*stream)->Close();
  }
  // This runs on the writer's own thread, which destruction would join, so the owner must not
  // destroy the writer inside this call.
  if (!stop.stop_requested()) owner_.WriterEnded(peer_, this);
}

void PeerWriter::WriteQueued(Stream& stream, std::stop_token stop) {
  while (auto rpc = queue_.Receive(stop)) {
    if (!WriteRpc(stream, *rpc, stop).ok()) return;
  }
}

PeerReader::PeerReader(PeerTaskOwner& owner, std::unique_ptr<Stream> stream)
    : owner_(owner), stream_(std::move(stream)), thread_([this](std::stop_token stop) { Run(stop); }) {}

void PeerReader::Run(std::stop_token stop) {
  const PeerId peer = stream_->RemotePeer();
  for (;;) {
    auto rpc = ReadRpc(*stream_, stop);
    if (!rpc.ok()) {
      // Only an orderly end by the peer is answered with a close; other read errors reset the
      // stream.
      if (rpc.error() == kEndOfStream) {
        stream_->Close();
      } else {
        stream_->Reset();
      }
      return;
    }
    if (!owner_.HandleRpc(peer, *rpc).ok()) {
      stream_->Reset();
      return;
    }
  }
}

}  // namespace velkarin::p2p::gossipsub
