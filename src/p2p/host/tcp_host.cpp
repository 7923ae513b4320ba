/*
 * Implements a node's host over TCP: sockets accepted or dialled are upgraded, filed as
 * connections and made to carry negotiated streams. Both directions meet in Register, which files
 * a connection by ID and by peer; Forget undoes this when it ends. The loop's thread hands inbound
 * sockets and streams to the pool, where upgrades, negotiation, handlers, identify exchanges and
 * observer calls run. mu_ guards the tables and is let go before a connection is closed or a
 * handler called. Close marks the host closed first, so that nothing is filed behind its back.
 */
#include "p2p/host/tcp_host.h"

#include <algorithm>

#include "p2p/host/tcp_multiaddr.h"
#include "p2p/multistream/multistream.h"
#include "p2p/ping/ping.h"

namespace velkarin::p2p {
namespace {

// The most a stream's protocol negotiation, an identify exchange or a
// push may take.
constexpr std::chrono::seconds kExchangeTimeout{10};
// An absolute time, so all the reads and writes of one exchange share the ten seconds instead of
// each having its own.
StreamDeadline ExchangeDeadline() { return std::chrono::steady_clock::now() + kExchangeTimeout; }

// Gives a string that lives until the program ends, so a span made over it by One stays valid in
// calls that take protocols by span. A protocol missing from the table makes at() throw.
const std::string& Named(std::string_view protocol) {
  static const std::map<std::string_view, std::string> kNames = {
      {kIdentifyProtocol, std::string(kIdentifyProtocol)},
      {kIdentifyPushProtocol, std::string(kIdentifyPushProtocol)},
      {kPingProtocol, std::string(kPingProtocol)},
  };
  return kNames.at(protocol);
}

// The span points at the caller's string and holds no copy, so the string must outlive it.
std::span<const std::string> One(const std::string& protocol) { return {&protocol, 1}; }

// The interfaces' addresses of the unspecified address's family, with the
// port; IPv6 link-local ones need a zone a multiaddress cannot carry.
void AppendInterfaceAddresses(const platform::NetInterfaces& interfaces, const platform::TcpAddress& unspecified,
                              std::vector<Multiaddr>& out) {
  const auto listed = interfaces.List();
  if (!listed.ok()) return;
  // The family is told by the length of the address in bytes.
  const std::size_t family = unspecified.ip.IsV4() ? 4 : 16;
  for (const auto& interface : *listed) {
    if (!interface.up) continue;
    for (const auto& address : interface.addresses) {
      if (address.ip.size() != family) continue;
      // Matches fe80::/10, the mask keeping the top two bits of the second byte: 0xbf gives 0x80
      // and is skipped, 0xc0 gives 0xc0 and is kept.
      if (family == 16 && address.ip[0] == 0xfe && (address.ip[1] & 0xc0) == 0x80) continue;
      out.push_back(TcpMultiaddr({platform::IPAddress::FromBytes(address.ip), unspecified.port}));
    }
  }
}

}  // namespace

// --- life ------------------------------------------------------------------

base::Result<std::unique_ptr<TcpHost>> TcpHost::Create(TcpHostOptions options) {
  auto loop = EventLoop::Start();
  if (!loop.ok()) return base::MakeError(loop.error());
  std::vector<platform::TcpAddress> endpoints;
  // Every address is checked before the first socket is opened, so one that is not TCP fails
  // without any port having been bound.
  for (const auto& address : options.listen) {
    const auto endpoint = TcpEndpointOf(address);
    if (!endpoint) return base::MakeError("not a TCP address to listen on: " + address.ToText());
    endpoints.push_back(*endpoint);
  }
  std::unique_ptr<TcpHost> host(new TcpHost(options, std::move(*loop)));
  for (const auto& endpoint : endpoints) {
    // On failure the host is destroyed on return, and its destructor stops the listeners already
    // started.
    if (auto listening = host->Listen(endpoint); !listening.ok()) return base::MakeError(listening.error());
  }
  return host;
}

// Takes the options by reference to move the identity out of them, so they no longer hold a usable
// key afterwards. The time base and interfaces given are used by reference and must outlive the
// host; without them the real ones serve.
TcpHost::TcpHost(TcpHostOptions& options, std::unique_ptr<EventLoop> loop)
    : key_(std::move(options.identity)),
      id_(PeerId::FromPublicKey(key_.public_key())),
      time_(options.time != nullptr ? *options.time : base::RealTimeBase()),
      interfaces_(options.interfaces != nullptr ? *options.interfaces : platform::HostNetInterfaces()),
      max_inbound_streams_(options.max_inbound_streams),
      peers_(time_),
      loop_(std::move(loop)),
      timers_(time_),
      warnings_(timers_),
      manager_(time_, options.connection_manager, [this](ConnectionId id) { CloseConnection(id); }),
      pool_(options.pool_workers, options.pool_queue) {
  InstallOwnHandlers();
}

TcpHost::~TcpHost() {
  Close();
  // Pool tasks use the host through a plain this, so the pool is stopped before the members go,
  // and after Close has asked the tasks to stop and closed their connections.
  pool_.Stop();
}

base::Status TcpHost::Listen(const platform::TcpAddress& address) {
  auto socket = platform::ListenTcp(address);
  if (!socket.ok()) return base::MakeError("listen on " + address.String() + ": " + socket.error());
  auto listener = std::make_shared<HostListener>(std::move(*socket), *loop_, timers_, warnings_,
                                                 [this](auto connection) { Accept(std::move(connection)); });
  // The listener is kept only once it has started. Connections may reach Accept from here on,
  // before it is in the list.
  if (auto started = listener->Start(); !started.ok()) {
    return base::MakeError("listen on " + address.String() + ": " + started.error());
  }
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
  return {};
}

void TcpHost::Close() {
  std::vector<std::shared_ptr<HostListener>> listeners;
  {
    std::lock_guard lock(mu_);
    // The first caller does the work; a later one returns at once, without waiting for it to
    // finish.
    if (closed_) return;
    closed_ = true;
    listeners.swap(listeners_);
  }
  stop_.request_stop();
  manager_.Stop();
  for (const auto& listener : listeners) listener->Stop();
  // No connection can slip past this snapshot: Register looks at closed_ under the same lock in
  // which it files one, so it either came before and is listed here, or is refused.
  for (const auto& connection : LiveConnections()) connection->Close();
  // Joins the loop's thread, so Close must not be called from a handler running on it.
  loop_->Stop();
}

bool TcpHost::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<Multiaddr> TcpHost::ListenAddresses() const {
  // The bound addresses are copied under the lock, and the system is asked for its interfaces
  // outside it. After Close the list is empty and so is the answer.
  std::vector<platform::TcpAddress> bound;
  {
    std::lock_guard lock(mu_);
    for (const auto& listener : listeners_) bound.push_back(listener->LocalAddress());
  }
  std::vector<Multiaddr> out;
  for (const auto& address : bound) {
    // A listener on all interfaces has no address a peer could dial, so it is replaced by one
    // address for each matching interface address, with the port actually bound.
    if (address.ip.IsUnspecified()) {
      AppendInterfaceAddresses(interfaces_, address, out);
    } else {
      out.push_back(TcpMultiaddr(address));
    }
  }
  return out;
}

// --- connections -----------------------------------------------------------

Connectedness TcpHost::ConnectednessTo(const PeerId& peer) const {
  {
    std::lock_guard lock(mu_);
    // The order decides: a live connection outweighs an earlier failed dial, and a failed dial
    // outweighs known addresses until the next Register clears it.
    if (by_peer_.contains(peer)) return Connectedness::kConnected;
    if (failed_.contains(peer)) return Connectedness::kCannotConnect;
    // Addresses alone do not make a peer kCanConnect; it must also have been connected before,
    // which is when Register adds it to known_.
    if (!known_.contains(peer)) return Connectedness::kNotConnected;
  }
  return peers_.Addresses(peer).empty() ? Connectedness::kNotConnected : Connectedness::kCanConnect;
}

std::vector<PeerId> TcpHost::ConnectedPeers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [peer, ids] : by_peer_) out.push_back(peer);
  return out;
}

base::Status TcpHost::Connect(const PeerInfo& peer, std::stop_token stop) {
  if (IsClosed()) return base::MakeError("host closed");
  // Stored first because the dial takes its addresses from the peer store, not from the argument.
  // A permanent address keeps its longer time.
  peers_.AddAddresses(peer.id, peer.addresses, kTempAddressTtl);
  const auto connection = ConnectionTo(peer.id, stop);
  if (!connection.ok()) return base::MakeError(connection.error());
  return {};
}

void TcpHost::ClosePeer(const PeerId& peer) {
  std::vector<std::shared_ptr<Connection>> closing;
  {
    std::lock_guard lock(mu_);
    const auto it = by_peer_.find(peer);
    if (it == by_peer_.end()) return;
    // The lookup with at() cannot miss, since by_peer_ and connections_ are changed together under
    // mu_.
    for (const ConnectionId id : it->second) closing.push_back(connections_.at(id));
  }
  // Closed outside the lock: the end of a connection leads to Forget, which takes mu_ itself.
  for (const auto& connection : closing) connection->Close();
}

void TcpHost::CloseConnection(ConnectionId id) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mu_);
    const auto it = connections_.find(id);
    // The manager names connections by ID, so one that has ended meanwhile is simply not found.
    if (it == connections_.end()) return;
    connection = it->second;
  }
  connection->Close();
}

std::vector<std::shared_ptr<Connection>> TcpHost::LiveConnections() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& [id, connection] : connections_) out.push_back(connection);
  return out;
}

base::Result<std::shared_ptr<Connection>> TcpHost::ConnectionTo(const PeerId& peer, std::stop_token stop) {
  bool going_away = false;
  {
    std::lock_guard lock(mu_);
    if (auto usable = UsableConnectionLocked(peer)) return usable;
    // True when there are connections but none takes new streams. It is noted before the dial so
    // that a failure can tell the caller both halves of the story.
    going_away = by_peer_.contains(peer);
  }
  auto dialled = Dial(peer, stop);
  if (dialled.ok() || !going_away) return dialled;
  return base::MakeError("the connection to " + peer.ToText() + " is going away and no new one was made: " +
                         dialled.error());
}

std::shared_ptr<Connection> TcpHost::UsableConnectionLocked(const PeerId& peer) const {
  const auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return nullptr;
  for (const ConnectionId id : it->second) {
    if (const auto& connection = connections_.at(id); connection->takes_new_streams()) return connection;
  }
  return nullptr;
}

// Lets one dial at a time run per peer. Callers for the same peer queue on a shared mutex, the
// gate, and find the first one's connection when their turn comes; dials to other peers are not
// held up.
base::Result<std::shared_ptr<Connection>> TcpHost::Dial(const PeerId& peer, std::stop_token stop) {
  if (peer == id_) return base::MakeError("cannot dial ourselves");
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::MakeError("host closed");
    auto& slot = dialling_[peer];
    if (slot == nullptr) slot = std::make_shared<std::mutex>();
    gate = slot;
  }
  auto dialled = [&] {
    // Only the gate is held during the network work, not mu_, so the rest of the host keeps going.
    std::lock_guard one_dial(*gate);
    return DialOnce(peer, stop);
  }();
  std::lock_guard lock(mu_);
  // The two references are the map's and this call's own. Copies are taken only under mu_, so the
  // count cannot rise here. With a second caller queued it is 3 and the entry stays, so that a
  // third caller joins the same gate rather than dialling beside them.
  if (gate.use_count() == 2) dialling_.erase(peer);  // no other dial waits on it
  if (!dialled.ok()) failed_.insert(peer);
  return dialled;
}

base::Result<std::shared_ptr<Connection>> TcpHost::DialOnce(const PeerId& peer, std::stop_token stop) {
  {
    // Whoever held the gate before may have connected meanwhile.
    std::lock_guard lock(mu_);
    if (auto usable = UsableConnectionLocked(peer)) return usable;
  }
  std::string errors;
  // Tries the addresses one after another, and the first that connects and upgrades decides the
  // result: if Register then refuses, the rest are not tried.
  for (const auto& address : peers_.Addresses(peer)) {
    const auto endpoint = TcpEndpointOf(address);
    // Once a stop is requested the remaining addresses are passed over without an attempt.
    if (!endpoint || stop.stop_requested()) continue;
    auto socket = platform::ConnectTcp(*endpoint, stop);
    auto upgraded = socket.ok() ? UpgradeOutbound(std::move(*socket), key_, peer, stop)
                                : base::Result<UpgradedConnection>(base::MakeError(socket.error()));
    if (upgraded.ok()) return Register(std::move(*upgraded), true, address);
    // Gathers every failure, so two bad addresses read as "first: reason; second: reason" in the
    // final error.
    errors += (errors.empty() ? "" : "; ") + address.ToText() + ": " + upgraded.error();
  }
  return base::MakeError("dial " + peer.ToText() + ": " + (errors.empty() ? "no TCP address known" : errors));
}

void TcpHost::Accept(std::unique_ptr<platform::TcpConnection> socket) {
  // A lambda holding a unique_ptr cannot be copied, so the socket goes in a shared holder. If the
  // pool turns the task down, the holder is the last owner and the socket goes with it.
  auto held = std::make_shared<std::unique_ptr<platform::TcpConnection>>(std::move(socket));
  (void)pool_.TryPost([this, held] {
    auto upgraded = UpgradeInbound(std::move(*held), key_, stop_.get_token());
    // There is no dialled address to record for an inbound connection, so none is added to the
    // peer store.
    if (upgraded.ok()) (void)Register(std::move(*upgraded), false, std::nullopt);
  });
}

// Files an upgraded connection, raises the peer's addresses to permanent, queues the news for
// observers, starts the connection, and last asks the peer to identify itself. Both dialled and
// accepted connections come through here, on the dialling caller's thread or a pool task.
base::Result<std::shared_ptr<Connection>> TcpHost::Register(UpgradedConnection upgraded, bool outbound,
                                                            const std::optional<Multiaddr>& dialled) {
  const PeerId peer = upgraded.remote_peer;
  if (peer == id_) return base::MakeError("connected to ourselves");
  Connection::Hooks hooks{
      [this](std::shared_ptr<Connection> c, std::unique_ptr<YamuxStream> s) { OnInbound(std::move(c), std::move(s)); },
      [this](Connection& c) { Forget(c); }};
  std::shared_ptr<Connection> connection;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that also files the connection, so Close either sees it or has it
    // refused.
    if (closed_) return base::MakeError("host closed");
    const ConnectionId id = next_connection_++;
    connection = std::make_shared<Connection>(Connection::Settings{id, outbound, max_inbound_streams_},
                                              std::move(upgraded), *loop_, time_, std::move(hooks));
    connections_.emplace(id, connection);
    auto& ids = by_peer_[peer];
    ids.insert(id);
    // Judged under the lock, so of two connections to a new peer registered at the same time only
    // one counts as the first.
    first = ids.size() == 1;
    known_.insert(peer);
    failed_.erase(peer);
  }
  peers_.SetPublicKey(peer, connection->remote_key());
  if (dialled) peers_.AddAddresses(peer, std::span(&*dialled, 1), kPermanentAddressTtl);
  // Covers the addresses known from before too: one heard in passing with 120 s to live now stays
  // while the peer is connected.
  peers_.UpdateTtl(peer, kPermanentAddressTtl);
  // Queued before identify is posted, so observers hear Connected ahead of the ProtocolsUpdated
  // this connection's answer brings.
  if (first) Notify([peer](HostObserver& o) { o.Connected(peer); });
  if (auto started = connection->Start(); !started.ok()) return base::MakeError(started.error());
  manager_.Opened(connection->id(), peer);
  (void)pool_.TryPost([this, connection] { IdentifyPeer(connection); });
  return connection;
}

// The connection may go with the record's hold on it: what is wanted of it
// is copied first.
void TcpHost::Forget(Connection& connection) {
  const PeerId peer = connection.remote_peer();
  const ConnectionId id = connection.id();
  bool last = false;
  {
    std::lock_guard lock(mu_);
    connections_.erase(id);
    if (const auto it = by_peer_.find(peer); it != by_peer_.end()) {
      it->second.erase(id);
      last = it->second.empty();
      // Peers without connections have no entry at all, so contains() on by_peer_ is enough to
      // tell whether a peer is connected.
      if (last) by_peer_.erase(it);
    }
  }
  manager_.Closed(id);
  // While another connection to the peer remains, its addresses stay permanent and observers are
  // told nothing.
  if (!last) return;
  // Permanent addresses would otherwise never expire; from now they have 600 s left.
  peers_.UpdateTtl(peer, kRecentlyConnectedTtl);
  Notify([peer](HostObserver& o) { o.Disconnected(peer); });
}

// --- streams ---------------------------------------------------------------

base::Result<std::unique_ptr<Stream>> TcpHost::NewStream(const PeerId& peer, std::span<const std::string> protocols,
                                                         std::stop_token stop) {
  if (IsClosed()) return base::MakeError("host closed");
  // A failure on a connection that still takes streams, such as a refused protocol, is returned at
  // once. Otherwise the second attempt goes through ConnectionTo again, which passes over the one
  // going away and dials if need be, and its result is final.
  for (int attempt = 1;; ++attempt) {
    const auto connection = ConnectionTo(peer, stop);
    if (!connection.ok()) return base::MakeError(connection.error());
    auto stream = OpenOn(*connection, protocols, stop);
    // The peer's go-away (or the end) that came while the stream was
    // opened sends it to a fresh connection, once.
    if (stream.ok() || attempt == 2 || (*connection)->takes_new_streams()) return stream;
  }
}

base::Result<std::unique_ptr<Stream>> TcpHost::OpenOn(const std::shared_ptr<Connection>& connection,
                                                      std::span<const std::string> protocols, std::stop_token stop) {
  auto opened = connection->OpenStream();
  if (!opened.ok()) return base::MakeError(opened.error());
  auto stream = std::make_unique<MuxedStream>(connection, std::move(*opened));
  // Bounds the negotiation alone. The deadline is lifted once a protocol is chosen, so the caller
  // gets a stream without one and sets its own.
  stream->SetDeadline(ExchangeDeadline());
  const auto chosen = SelectProtocol(*stream, protocols, stop);
  if (!chosen.ok()) {
    // Tells the peer that the stream is abandoned, instead of leaving it half negotiated.
    stream->Reset();
    return base::MakeError(chosen.error());
  }
  stream->SetDeadline(kNoStreamDeadline);
  stream->SetProtocol(*chosen);
  return std::unique_ptr<Stream>(std::move(stream));
}

// On the loop's thread: negotiation and the handler wait for a pool task.
void TcpHost::OnInbound(std::shared_ptr<Connection> connection, std::unique_ptr<YamuxStream> stream) {
  auto held = std::make_shared<std::unique_ptr<YamuxStream>>(std::move(stream));
  // A task turned down has not run, so the holder still has the stream and can reset it; the peer
  // then learns at once instead of waiting.
  if (!pool_.TryPost([this, connection, held] { ServeInbound(connection, std::move(*held)); })) (*held)->Reset();
}

void TcpHost::ServeInbound(const std::shared_ptr<Connection>& connection, std::unique_ptr<YamuxStream> stream) {
  auto muxed = std::make_unique<MuxedStream>(connection, std::move(stream));
  muxed->SetDeadline(ExchangeDeadline());
  const auto chosen = NegotiateProtocol(*muxed, Protocols(), stop_.get_token());
  // The handler may have been removed since Protocols() was read for the negotiation. The stream
  // is then reset just as when no protocol was agreed.
  auto handler = chosen.ok() ? HandlerFor(*chosen) : std::nullopt;
  if (!handler) {
    muxed->Reset();
    return;
  }
  muxed->SetDeadline(kNoStreamDeadline);
  muxed->SetProtocol(*chosen);
  (*handler)(std::move(muxed));
}

std::optional<StreamHandler> TcpHost::HandlerFor(const std::string& protocol) const {
  std::lock_guard lock(mu_);
  const auto it = handlers_.find(protocol);
  if (it == handlers_.end()) return std::nullopt;
  // Returns a copy, so the handler runs without mu_ and stays whole even if it is replaced or
  // removed during the call.
  return it->second;
}

void TcpHost::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  {
    std::lock_guard lock(mu_);
    handlers_[protocol] = std::move(handler);
  }
  // Called after the lock is released, because it lists the connections under mu_ again.
  PushIdentify();
}

void TcpHost::RemoveStreamHandler(const std::string& protocol) {
  {
    std::lock_guard lock(mu_);
    handlers_.erase(protocol);
  }
  // The entry is already gone here, so the pushes leave the protocol out. Streams being handled go
  // on with their copy of the handler.
  PushIdentify();
}

std::vector<std::string> TcpHost::Protocols() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // The host's own identify, push and ping protocols are in the same map, so they are offered and
  // announced like the rest.
  for (const auto& [protocol, handler] : handlers_) out.push_back(protocol);
  return out;
}

base::Result<base::Duration> TcpHost::Ping(const PeerId& peer, std::stop_token stop) {
  auto stream = NewStream(peer, Named(kPingProtocol), stop);
  if (!stream.ok()) return base::MakeError(stream.error());
  // The stream is already open and negotiated here, so the time a dial took is not part of the
  // round trip.
  auto round_trip = PingOnce(**stream, time_, stop);
  (*stream)->Close();
  return round_trip;
}

// --- identify and ping -------------------------------------------------------

void TcpHost::InstallOwnHandlers() {
  // Written straight into the map, without SetStreamHandler: this runs in the constructor, when
  // there is no connection to push to and no listener whose streams could read the map.
  handlers_[Named(kIdentifyProtocol)] = [this](std::unique_ptr<Stream> stream) {
    stream->SetDeadline(ExchangeDeadline());
    (void)SendIdentify(*stream, OwnInfo(stream->RemoteAddress()), stop_.get_token());
    stream->Close();
  };
  handlers_[Named(kIdentifyPushProtocol)] = [this](std::unique_ptr<Stream> stream) {
    stream->SetDeadline(ExchangeDeadline());
    const auto info = ReceiveIdentify(*stream, stop_.get_token());
    stream->Close();
    // Only a push that was received whole is applied; the peer is the one the connection was made
    // with, not one named in the message.
    if (info.ok()) TakeIdentify(stream->RemotePeer(), *info, IdentifyKind::kPush);
  };
  handlers_[Named(kPingProtocol)] = [this](std::unique_ptr<Stream> stream) {
    (void)ServePing(*stream, stop_.get_token());
    stream->Close();
  };
}

IdentifyInfo TcpHost::OwnInfo(const Multiaddr& observed) const {
  IdentifyInfo info;
  info.protocol_version = std::string(kIdentifyProtocolVersion);
  info.agent_version = IdentifyAgentVersion();
  info.public_key = key_.public_key();
  // This and Protocols() below each take mu_, so OwnInfo must be called without it. Both are read
  // anew for each message, so it carries the present state.
  info.listen_addresses = ListenAddresses();
  info.observed_address = observed;
  info.protocols = Protocols();
  return info;
}

void TcpHost::IdentifyPeer(const std::shared_ptr<Connection>& connection) {
  // Uses the connection given, where NewStream might pick another or dial. OpenOn lifts its
  // deadline at the end, so the exchange that follows sets one of its own.
  auto stream = OpenOn(connection, One(Named(kIdentifyProtocol)), stop_.get_token());
  if (!stream.ok()) return;
  (*stream)->SetDeadline(ExchangeDeadline());
  const auto info = ReceiveIdentify(**stream, stop_.get_token());
  (*stream)->Close();
  if (info.ok()) TakeIdentify(connection->remote_peer(), *info, IdentifyKind::kAnswer);
}

void TcpHost::PushIdentify() {
  // Each connection gets its own task, so a slow peer does not hold up the caller or the other
  // pushes. The message is built when the task runs and so includes handler changes made since. A
  // push the pool turns down is dropped.
  for (const auto& connection : LiveConnections()) {
    (void)pool_.TryPost([this, connection] {
      auto stream = OpenOn(connection, One(Named(kIdentifyPushProtocol)), stop_.get_token());
      if (!stream.ok()) return;
      (*stream)->SetDeadline(ExchangeDeadline());
      (void)SendIdentify(**stream, OwnInfo((*stream)->RemoteAddress()), stop_.get_token());
      (*stream)->Close();
    });
  }
}

void TcpHost::TakeIdentify(const PeerId& peer, const IdentifyInfo& info, IdentifyKind kind) {
  // The peer may have gone during the exchange. Forget has then already shortened its addresses,
  // and permanent ones added now would never expire, so they get 600 s instead.
  const AddressTtl ttl =
      ConnectednessTo(peer) == Connectedness::kConnected ? kPermanentAddressTtl : kRecentlyConnectedTtl;
  // Observers are not told of an answer that could not be applied.
  if (!ApplyIdentify(peers_, peer, info, ttl, kind).ok()) return;
  Notify([peer](HostObserver& o) { o.ProtocolsUpdated(peer); });
}

// --- observers ---------------------------------------------------------------

void TcpHost::AddObserver(HostObserver* observer) {
  std::lock_guard lock(observers_mu_);
  observers_.push_back(observer);
}

void TcpHost::RemoveObserver(HostObserver* observer) {
  // Deliveries hold this lock while they call observers, so a removal from another thread waits
  // for the call under way, and the observer may be destroyed afterwards.
  std::lock_guard lock(observers_mu_);
  std::erase(observers_, observer);
}

// Queues a notification and makes sure that one pool task is emptying the queue. A single
// deliverer keeps the order: Connected and then Disconnected for a peer are not swapped by two
// workers.
void TcpHost::Notify(Notification notification) {
  {
    std::lock_guard lock(notify_mu_);
    notifications_.push_back(std::move(notification));
    // The task at work will take this one too, since it gives up delivering_ only under this lock
    // and with the queue empty.
    if (delivering_) return;
    delivering_ = true;
  }
  if (!pool_.TryPost([this] { DeliverNotifications(); })) {
    std::lock_guard lock(notify_mu_);
    delivering_ = false;  // the next notification tries again
  }
}

void TcpHost::DeliverNotifications() {
  for (;;) {
    Notification next;
    {
      std::lock_guard lock(notify_mu_);
      if (notifications_.empty()) {
        // Cleared under the same lock that found the queue empty. Were it cleared later, a
        // notification queued in between would see a delivery under way and be left lying.
        delivering_ = false;
        return;
      }
      next = std::move(notifications_.front());
      notifications_.pop_front();
    }
    std::lock_guard lock(observers_mu_);
    // Going through a copy keeps the iteration valid should the list change during a call, and the
    // search below then skips an observer already removed.
    const auto observers = observers_;
    for (HostObserver* o : observers) {
      if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) next(*o);
    }
  }
}

void TcpHost::Protect(const PeerId& peer, const std::string& tag) { manager_.Protect(peer, tag); }

bool TcpHost::Unprotect(const PeerId& peer, const std::string& tag) { return manager_.Unprotect(peer, tag); }

}  // namespace velkarin::p2p
