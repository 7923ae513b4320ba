#pragma once
// A host that behaves as the one it wraps, except that opening a stream
// never succeeds: the call waits until its stop token fires, as with a
// peer that accepts the connection and then answers nothing. A selective
// one stalls only the streams to the peers named by Stall.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "p2p/host/host.h"

namespace velkarin::mesh::testing {

class StallingHost final : public p2p::Host {
 public:
  explicit StallingHost(std::shared_ptr<p2p::Host> inner) : inner_(std::move(inner)) {}
  // Stalls no stream until Stall names its peer.
  static std::unique_ptr<StallingHost> Selective(std::shared_ptr<p2p::Host> inner) {
    auto host = std::make_unique<StallingHost>(std::move(inner));
    host->only_.emplace();
    return host;
  }
  void Stall(const p2p::PeerId& peer) {
    std::lock_guard lock(mu_);
    if (only_) only_->insert(peer);
  }

  const p2p::PeerId& Id() const override { return inner_->Id(); }
  const p2p::PrivateKey& Key() const override { return inner_->Key(); }
  std::vector<p2p::Multiaddr> ListenAddresses() const override { return inner_->ListenAddresses(); }
  p2p::PeerStore& Peers() override { return inner_->Peers(); }
  p2p::Connectedness ConnectednessTo(const p2p::PeerId& peer) const override { return inner_->ConnectednessTo(peer); }
  std::vector<p2p::PeerId> ConnectedPeers() const override { return inner_->ConnectedPeers(); }
  base::Status Connect(const p2p::PeerInfo& peer, std::stop_token stop) override { return inner_->Connect(peer, stop); }
  void ClosePeer(const p2p::PeerId& peer) override { inner_->ClosePeer(peer); }

  using Host::NewStream;
  base::Result<std::unique_ptr<p2p::Stream>> NewStream(const p2p::PeerId& peer,
                                                       std::span<const std::string> protocols,
                                                       std::stop_token stop) override {
    std::unique_lock lock(mu_);
    if (only_ && only_->count(peer) == 0) {
      lock.unlock();
      return inner_->NewStream(peer, protocols, stop);
    }
    stalled_ = true;
    cv_.notify_all();
    std::condition_variable_any until_stopped;
    until_stopped.wait(lock, stop, [] { return false; });
    return base::MakeError("stream open stalled until stopped");
  }
  void SetStreamHandler(const std::string& protocol, p2p::StreamHandler handler) override {
    inner_->SetStreamHandler(protocol, std::move(handler));
  }
  void RemoveStreamHandler(const std::string& protocol) override { inner_->RemoveStreamHandler(protocol); }
  std::vector<std::string> Protocols() const override { return inner_->Protocols(); }
  void AddObserver(p2p::HostObserver* observer) override { inner_->AddObserver(observer); }
  void RemoveObserver(p2p::HostObserver* observer) override { inner_->RemoveObserver(observer); }
  void Protect(const p2p::PeerId& peer, const std::string& tag) override { inner_->Protect(peer, tag); }
  bool Unprotect(const p2p::PeerId& peer, const std::string& tag) override { return inner_->Unprotect(peer, tag); }
  void Close() override { inner_->Close(); }

  // Waits (up to 10 s of real time) until a stream open is stalled.
  bool WaitUntilStalled() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return stalled_; });
  }

 private:
  std::shared_ptr<p2p::Host> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  std::optional<std::set<p2p::PeerId>> only_;  // none: every stream stalls
};

}  // namespace velkarin::mesh::testing
