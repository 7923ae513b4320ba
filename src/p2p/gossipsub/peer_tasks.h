#pragma once
// The tasks that move a peer's RPCs: a writer that opens this node's
// stream to the peer and writes what is queued for it, and a reader of
// one inbound stream of the peer. Each has a thread of its own, stopped
// and joined when the task is destroyed; Halt only asks it to stop, for
// an owner that must not wait.
#include <cstddef>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/channel.h"
#include "base/result.h"
#include "p2p/host/host.h"

namespace velkarin::p2p::gossipsub {

class PeerTask;

// What the tasks report to; called from their threads.
class PeerTaskOwner {
 public:
  virtual ~PeerTaskOwner() = default;
  // An RPC read from the peer; an error ends the stream it came on.
  virtual base::Status HandleRpc(const PeerId& peer, ByteView rpc) = 0;
  // The writer could not open its stream or write to it (not called when
  // it was halted).
  virtual void WriterEnded(const PeerId& peer, const PeerTask* writer) = 0;
};

class PeerTask {
 public:
  virtual ~PeerTask() = default;
  virtual void Halt() = 0;
};

class PeerWriter final : public PeerTask {
 public:
  PeerWriter(PeerTaskOwner& owner, Host& host, PeerId peer, std::size_t capacity);
  // False when the queue is full: the RPC is dropped.
  bool Queue(Bytes rpc) { return queue_.TrySend(std::move(rpc)); }
  void Halt() override { thread_.request_stop(); }

 private:
  void Run(std::stop_token stop);
  void WriteQueued(Stream& stream, std::stop_token stop);

  PeerTaskOwner& owner_;
  Host& host_;
  const PeerId peer_;
  base::Channel<Bytes> queue_;
  std::jthread thread_;  // last: starts once the rest is set
};

class PeerReader final : public PeerTask {
 public:
  PeerReader(PeerTaskOwner& owner, std::unique_ptr<Stream> stream);
  void Halt() override { thread_.request_stop(); }

 private:
  void Run(std::stop_token stop);

  PeerTaskOwner& owner_;
  std::unique_ptr<Stream> stream_;
  std::jthread thread_;  // last
};

}  // namespace velkarin::p2p::gossipsub
