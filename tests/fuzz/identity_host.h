#pragma once
// What the mesh fuzz targets run their nodes on: a host that only has an
// identity. The node signs and checks with it; every stream it would open
// fails, as to a peer that cannot be reached.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/virtual_time_base.h"
#include "p2p/host/host.h"
#include "p2p/host/peer_store.h"

namespace velkarin::fuzz {

class IdentityHost final : public p2p::Host {
 public:
  explicit IdentityHost(std::uint8_t seed_byte)
      : key_(*p2p::PrivateKey::FromRaw(p2p::KeyType::kSecp256k1, p2p::Bytes(32, seed_byte))),
        id_(p2p::PeerId::FromPublicKey(key_.public_key())),
        peers_(time_) {}

  const p2p::PeerId& Id() const override { return id_; }
  const p2p::PrivateKey& Key() const override { return key_; }
  std::vector<p2p::Multiaddr> ListenAddresses() const override { return {}; }
  p2p::PeerStore& Peers() override { return peers_; }
  p2p::Connectedness ConnectednessTo(const p2p::PeerId&) const override { return p2p::Connectedness::kNotConnected; }
  std::vector<p2p::PeerId> ConnectedPeers() const override { return {}; }
  base::Status Connect(const p2p::PeerInfo&, std::stop_token) override { return base::MakeError("no network"); }
  void ClosePeer(const p2p::PeerId&) override {}
  using Host::NewStream;
  base::Result<std::unique_ptr<p2p::Stream>> NewStream(const p2p::PeerId&, std::span<const std::string>,
                                                       std::stop_token) override {
    return base::MakeError("no network");
  }
  void SetStreamHandler(const std::string&, p2p::StreamHandler) override {}
  void RemoveStreamHandler(const std::string&) override {}
  std::vector<std::string> Protocols() const override { return {}; }
  void AddObserver(p2p::HostObserver*) override {}
  void RemoveObserver(p2p::HostObserver*) override {}
  void Protect(const p2p::PeerId&, const std::string&) override {}
  bool Unprotect(const p2p::PeerId&, const std::string&) override { return false; }
  void Close() override {}

 private:
  base::VirtualTimeBase time_;
  p2p::PrivateKey key_;
  p2p::PeerId id_;
  p2p::BasicPeerStore peers_;
};

}  // namespace velkarin::fuzz
