#pragma once
// The host of the peer-to-peer stack over TCP: connections secured by
// Noise and multiplexed by yamux, identify on every connection both ways,
// ping, and a connection manager.
//
//   auto host = TcpHost::Create({.identity = key, .listen = {*Multiaddr::FromText("/ip4/0.0.0.0/tcp/0")}});
//   (*host)->SetStreamHandler("/velkarin/echo/1.0.0", Echo);
//   auto stream = (*host)->NewStream(peer, "/velkarin/echo/1.0.0", stop);
//
// Tasks: one event-loop thread does the I/O of every connection and
// listener; a bounded pool runs connection set-up for inbound connections,
// protocol negotiation of inbound streams, the handlers, identify and the
// observers' notifications; the connection manager looks on a thread of
// its own, and a timer thread ends the pause of a listener whose accept
// failed. Outbound set-up (Connect, or NewStream to a peer not
// connected) and outbound negotiation run on the caller's task. Never call
// Close or destroy the host from one of its handlers or observers.
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/task_pool.h"
#include "base/timer_service.h"
#include "base/time_base.h"
#include "p2p/host/conn_manager.h"
#include "p2p/host/connection.h"
#include "p2p/host/event_loop.h"
#include "p2p/host/host.h"
#include "p2p/host/listener.h"
#include "p2p/host/peer_store.h"
#include "p2p/identify/identify.h"
#include "platform/net_interfaces.h"
#include "platform/tcp_socket.h"

namespace velkarin::p2p {

struct TcpHostOptions {
  PrivateKey identity;
  // /ip4/…/tcp/N or /ip6/…/tcp/N; port 0 for one the system chooses. None:
  // the host only dials.
  std::vector<Multiaddr> listen{};
  ConnManagerOptions connection_manager{};
  // The clock of deadlines, address lifetimes, pings and the connection
  // manager; the real time base when null.
  base::TimeBase* time = nullptr;
  std::size_t pool_workers = 16;
  std::size_t pool_queue = 1024;
  // Inbound streams open at one time on one connection; more are reset.
  std::size_t max_inbound_streams = 256;
  // Where an unspecified listen address (0.0.0.0, ::) is expanded from;
  // the host's interfaces when null.
  const platform::NetInterfaces* interfaces = nullptr;
};

class TcpHost final : public Host {
 public:
  // Listens on every address given. Errors: an address that is not TCP
  // over IP, or one that cannot be listened on.
  static base::Result<std::unique_ptr<TcpHost>> Create(TcpHostOptions options);
  ~TcpHost() override;
  TcpHost(const TcpHost&) = delete;
  TcpHost& operator=(const TcpHost&) = delete;

  const PeerId& Id() const override { return id_; }
  const PrivateKey& Key() const override { return key_; }
  // The chosen ports, and an unspecified address as each address of that
  // family on the interfaces (loopback included).
  std::vector<Multiaddr> ListenAddresses() const override;
  PeerStore& Peers() override { return peers_; }

  Connectedness ConnectednessTo(const PeerId& peer) const override;
  std::vector<PeerId> ConnectedPeers() const override;
  base::Status Connect(const PeerInfo& peer, std::stop_token stop) override;
  void ClosePeer(const PeerId& peer) override;

  using Host::NewStream;
  // Never on a connection whose peer said go-away: its open streams end
  // there, and a new one goes over a fresh connection.
  base::Result<std::unique_ptr<Stream>> NewStream(const PeerId& peer, std::span<const std::string> protocols,
                                                  std::stop_token stop) override;
  void SetStreamHandler(const std::string& protocol, StreamHandler handler) override;
  void RemoveStreamHandler(const std::string& protocol) override;
  std::vector<std::string> Protocols() const override;

  void AddObserver(HostObserver* observer) override;
  void RemoveObserver(HostObserver* observer) override;

  void Protect(const PeerId& peer, const std::string& tag) override;
  bool Unprotect(const PeerId& peer, const std::string& tag) override;

  // Ends every connection and stream, stops listening and joins the I/O
  // and connection-manager threads; later calls fail with "host closed".
  void Close() override;

  // The round trip of one ping on a new stream, dialling first when not
  // connected.
  base::Result<base::Duration> Ping(const PeerId& peer, std::stop_token stop);

 private:
  using Notification = std::function<void(HostObserver&)>;

  TcpHost(TcpHostOptions& options, std::unique_ptr<EventLoop> loop);
  base::Status Listen(const platform::TcpAddress& address);
  void InstallOwnHandlers();

  // Connections.
  void Accept(std::unique_ptr<platform::TcpConnection> socket);
  // A connection that takes new streams, dialling one when there is none.
  base::Result<std::shared_ptr<Connection>> ConnectionTo(const PeerId& peer, std::stop_token stop);
  std::shared_ptr<Connection> UsableConnectionLocked(const PeerId& peer) const;
  // One dial of a peer at a time; a failure marks it kCannotConnect.
  base::Result<std::shared_ptr<Connection>> Dial(const PeerId& peer, std::stop_token stop);
  base::Result<std::shared_ptr<Connection>> DialOnce(const PeerId& peer, std::stop_token stop);
  base::Result<std::shared_ptr<Connection>> Register(UpgradedConnection upgraded, bool outbound,
                                                     const std::optional<Multiaddr>& dialled);
  void Forget(Connection& connection);
  void CloseConnection(ConnectionId id);
  std::vector<std::shared_ptr<Connection>> LiveConnections() const;
  bool IsClosed() const;

  // Streams.
  base::Result<std::unique_ptr<Stream>> OpenOn(const std::shared_ptr<Connection>& connection,
                                               std::span<const std::string> protocols, std::stop_token stop);
  void OnInbound(std::shared_ptr<Connection> connection, std::unique_ptr<YamuxStream> stream);
  void ServeInbound(const std::shared_ptr<Connection>& connection, std::unique_ptr<YamuxStream> stream);
  std::optional<StreamHandler> HandlerFor(const std::string& protocol) const;

  // Identify.
  IdentifyInfo OwnInfo(const Multiaddr& observed) const;
  void IdentifyPeer(const std::shared_ptr<Connection>& connection);
  void PushIdentify();
  void TakeIdentify(const PeerId& peer, const IdentifyInfo& info, IdentifyKind kind);

  // Observers: in order, one at a time, on the pool.
  void Notify(Notification notification);
  void DeliverNotifications();

  const PrivateKey key_;
  const PeerId id_;
  base::TimeBase& time_;
  const platform::NetInterfaces& interfaces_;
  const std::size_t max_inbound_streams_;
  BasicPeerStore peers_;
  std::stop_source stop_;
  std::unique_ptr<EventLoop> loop_;
  // The listeners' pauses and the limiter of their failure lines, gone
  // before the loop they watch.
  base::TimerService timers_;
  core::WarningLimiter warnings_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<HostListener>> listeners_;
  std::map<std::string, StreamHandler> handlers_;
  ConnectionId next_connection_ = 1;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections_;
  std::map<PeerId, std::set<ConnectionId>> by_peer_;
  std::set<PeerId> known_;   // connected at some time
  std::set<PeerId> failed_;  // the last dial failed
  std::map<PeerId, std::shared_ptr<std::mutex>> dialling_;  // one dial of a peer at a time

  std::mutex notify_mu_;
  std::deque<Notification> notifications_;
  bool delivering_ = false;
  // Held while observers are told, so RemoveObserver waits for a
  // notification in progress; recursive so an observer may remove itself.
  std::recursive_mutex observers_mu_;
  std::vector<HostObserver*> observers_;

  ConnectionManager manager_;
  base::TaskPool pool_;  // last: stopped first, while everything its tasks use is there
};

}  // namespace velkarin::p2p
