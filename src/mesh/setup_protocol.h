#pragma once
// The three set-up stream protocols: each inbound stream carries one
// set-up message, which is read within bounds, decoded, authenticated as a
// message from the stream's peer and handed to the peer handler.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/stop_any.h"
#include "core/logging/logger.h"
#include "mesh/node.h"
#include "mesh/peer_message.h"
#include "p2p/host/host.h"

namespace velkarin::mesh {

// The stream protocol identifiers: requests, cancels and the server's
// keepalive on setup_req; grants, rejections, cancel acknowledgements and
// the client's keepalive on setup_resp; grant acknowledgements on
// setup_ack.
inline const std::string kSetupRequestProtocol = "/velkarin/setup_req/" + std::string(kProtocolVersion);
inline const std::string kSetupResponseProtocol = "/velkarin/setup_resp/" + std::string(kProtocolVersion);
inline const std::string kSetupAckProtocol = "/velkarin/setup_ack/" + std::string(kProtocolVersion);

const std::string& ProtocolIdentifier(SetupProtocol protocol);

// What one peer may make an inbound stream cost: a sender that never ends
// its stream, or opens many, must not hold the host's handler tasks.
struct SetupStreamLimits {
  std::size_t max_bytes = 64 * 1024;
  std::chrono::nanoseconds read_time = std::chrono::seconds(10);
  std::size_t streams_per_peer = 8;
};

class PTPSetupProtocol {
 public:
  // Installs the three handlers on the node's host. A handler waits until
  // queue's receiver takes its message, or until stop fires.
  PTPSetupProtocol(Node& node, PeerQueue& queue, std::stop_token stop, SetupStreamLimits limits = {});
  // Removes the handlers and waits for those still running, which end at
  // once.
  ~PTPSetupProtocol();
  PTPSetupProtocol(const PTPSetupProtocol&) = delete;
  PTPSetupProtocol& operator=(const PTPSetupProtocol&) = delete;

  void onPTPSetupRequest(std::unique_ptr<p2p::Stream> stream) { Serve(SetupProtocol::kRequest, std::move(stream)); }
  void onPTPSetupResponse(std::unique_ptr<p2p::Stream> stream) { Serve(SetupProtocol::kResponse, std::move(stream)); }
  void onPTPSetupAck(std::unique_ptr<p2p::Stream> stream) { Serve(SetupProtocol::kAck, std::move(stream)); }

 private:
  // The streams being handled, per peer. The host may still call a
  // handler it took before the handlers were removed, so the handlers
  // hold the gate, which outlives the protocol and turns them away.
  class Gate {
   public:
    enum class Entry { kIn, kFull, kClosed };
    explicit Gate(std::size_t per_peer) : per_peer_(per_peer) {}
    const core::Logger logger{"PTPSetupProtocol"};
    Entry Enter(const p2p::PeerId& peer);
    void Leave(const p2p::PeerId& peer);
    // Turns every later stream away and waits until none is handled.
    void Close();

   private:
    const std::size_t per_peer_;
    std::mutex mu_;
    std::condition_variable idle_;
    bool closed_ = false;
    std::map<p2p::PeerId, std::size_t> open_;
  };

  static void Serve(const std::shared_ptr<Gate>& gate, PTPSetupProtocol* self, SetupProtocol protocol,
                    std::unique_ptr<p2p::Stream> stream);
  void Serve(SetupProtocol protocol, std::unique_ptr<p2p::Stream> stream) {
    Serve(gate_, this, protocol, std::move(stream));
  }
  void Handle(SetupProtocol protocol, p2p::Stream& stream);

  Node& node_;
  PeerQueue& queue_;
  const SetupStreamLimits limits_;
  base::StopAny stop_;
  std::shared_ptr<Gate> gate_;
};

// The protocol handler of node, with its handlers installed.
std::unique_ptr<PTPSetupProtocol> NewPTPSetupProtocol(Node& node, PeerQueue& queue, std::stop_token stop,
                                                      SetupStreamLimits limits = {});

}  // namespace velkarin::mesh
