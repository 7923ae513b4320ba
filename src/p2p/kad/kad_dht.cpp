/*
 * Ties a host's streams and peer store, the routing table and the iterative lookup into one DHT
 * node. A public call becomes a key and a message type for RunLookup; pool workers then come back
 * through Ask, Request and Learn, which correct the table and file the addresses learnt. Announce
 * adds a second lookup that delivers records to the peers the first one found. The destructor
 * keeps an order: no new work, then the stop, then the re-announcing thread, whose lookups need
 * the pool, and the pool last.
 */
#include "p2p/kad/kad_dht.h"

#include <algorithm>

namespace velkarin::p2p::kad {
namespace {

constexpr std::size_t kPoolWorkers = 8;
constexpr std::size_t kPoolQueue = 64;

bool ServesDht(const std::vector<std::string>& protocols) {
  return std::find(protocols.begin(), protocols.end(), kKadProtocol) != protocols.end();
}

}  // namespace

// The server is handed table and providers, so both must be declared, and thus built, before it.
// Listen addresses come through a function, so a call sees the host's current ones.
KadDht::Shared::Shared(Host& host, std::size_t bucket_size, base::TimeBase& time)
    : table(host.Id(), bucket_size),
      providers(time),
      server(host.Id(), [&host] { return host.ListenAddresses(); }, host.Peers(), table, providers) {}

KadDht::KadDht(Host& host, base::TimeBase& time, Options options)
    : host_(host),
      time_(time),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>(host, options_.bucket_size, time)),
      pool_(kPoolWorkers, kPoolQueue) {
  // Observing starts before the walk over connected peers, so one that connects in between is not
  // missed; shared_ must already exist, as Consider uses it.
  host_.AddObserver(this);
  for (const auto& peer : host_.ConnectedPeers()) Consider(peer);
  if (options_.mode == Mode::kServer) {
    // Captures shared_ and a token but not this, so a stream still being served when the DHT is
    // destroyed keeps its table and records and learns of the stop.
    host_.SetStreamHandler(kKadProtocol, [shared = shared_, stop = closing_.get_token()](std::unique_ptr<Stream> s) {
      shared->server.Serve(*s, stop);
    });
  }
}

KadDht::~KadDht() {
  if (options_.mode == Mode::kServer) host_.RemoveStreamHandler(kKadProtocol);
  host_.RemoveObserver(this);
  closing_.request_stop();
  if (reprovider_.joinable()) {
    reprovider_.request_stop();
    reprovider_.join();
  }
  pool_.Stop();
}

void KadDht::Consider(const PeerId& peer) {
  if (ServesDht(host_.Peers().Protocols(peer))) {
    shared_->table.Add(peer);
  } else {
    shared_->table.Remove(peer);
  }
}

base::Result<Message> KadDht::Request(const PeerId& peer, const Message& request, std::stop_token stop) {
  auto fail = [&](const std::string& error) -> base::Result<Message> {
    // A request we gave up on says nothing about the peer.
    if (!stop.stop_requested()) shared_->table.Remove(peer);
    return base::MakeError(error);
  };
  auto opened = host_.NewStream(peer, kKadProtocol, stop);
  if (!opened.ok()) return fail(opened.error());
  Stream& stream = **opened;
  // One deadline for the whole exchange: a request that takes 4 s to write leaves 6 s for the
  // answer.
  stream.SetDeadline(std::chrono::steady_clock::now() + kStreamTimeout);
  if (const auto sent = WriteMessage(stream, request, stop); !sent.ok()) {
    stream.Reset();
    return fail(sent.error());
  }
  if (request.type() == Message::ADD_PROVIDER) {  // never answered
    stream.CloseWrite();
    stream.Close();
    return Message();
  }
  auto answer = ReadMessage(stream, stop);
  // A stream that ends before a message gives an ok result without a value, so that case must be
  // ruled out before the type is read.
  if (!answer.ok() || !answer->has_value() || (*answer)->type() != request.type()) {
    stream.Reset();
    return fail(answer.ok() ? "no answer of the request's type" : answer.error());
  }
  stream.Close();
  return std::move(**answer);
}

std::vector<PeerInfo> KadDht::Learn(const PeerList& peers) {
  std::vector<PeerInfo> out;
  // An answer names K peers; more would only fill our peer store.
  const int count = static_cast<int>(std::min(static_cast<std::size_t>(peers.size()), options_.bucket_size));
  for (int i = 0; i < count; ++i) {
    auto info = PeerFromMessage(peers.Get(i));
    if (!info.ok()) continue;
    // What others say of our own addresses is not filed, yet we stay in the result, since
    // FindProviders counts us as a provider.
    if (info->id != host_.Id() && !info->addresses.empty()) {
      host_.Peers().AddAddresses(info->id, info->addresses, kTempAddressTtl);
    }
    out.push_back(std::move(*info));
  }
  return out;
}

base::Result<Answer> KadDht::Ask(const PeerId& peer, const Message& request, std::stop_token stop) {
  const auto answer = Request(peer, request, stop);
  if (!answer.ok()) return base::MakeError(answer.error());
  // Brings back a peer that an earlier failure took out of the table, if it still lists the
  // protocol.
  Consider(peer);
  return Answer{Learn(answer->closerpeers()), Learn(answer->providerpeers())};
}

std::vector<PeerId> KadDht::Seeds(const KadKey& target) const {
  auto seeds = shared_->table.Closest(target, options_.bucket_size);
  if (!seeds.empty()) return seeds;
  // Until identify has told us who serves the DHT, the bootstrap peers we
  // are connected to are the ones to ask.
  for (const auto& peer : options_.bootstrap_peers) {
    if (host_.ConnectednessTo(peer.id) == Connectedness::kConnected) seeds.push_back(peer.id);
  }
  return seeds;
}

base::Result<std::vector<PeerId>> KadDht::RunLookup(MessageType type, const std::string& key,
                                                    const OnAnswer& on_answer, std::stop_token stop) {
  Message request;
  request.set_type(type);
  request.set_key(key);
  // Holds its own copy of request, because a task may still be running after Lookup has returned.
  const Query query = [this, request](const PeerId& peer, std::stop_token st) { return Ask(peer, request, st); };
  const base::StopAny linked{stop, closing_.get_token()};
  const KadKey target = KadKeyOf(AsBytes(key));
  return Lookup({target, host_.Id(), Seeds(target), options_.bucket_size}, pool_, query, on_answer, linked.Token());
}

base::Status KadDht::Bootstrap(std::stop_token stop) {
  for (const auto& peer : options_.bootstrap_peers) {
    if (stop.stop_requested()) break;
    if (peer.id != host_.Id() && host_.ConnectednessTo(peer.id) != Connectedness::kConnected) {
      (void)host_.Connect(peer, stop);
    }
  }
  // An empty network is no failure: peers that come later find us.
  (void)FindClosestPeers(host_.Id().bytes(), stop);
  if (stop.stop_requested()) return base::MakeError("bootstrap stopped");
  return {};
}

base::Result<std::vector<PeerId>> KadDht::FindClosestPeers(ByteView key, std::stop_token stop) {
  return RunLookup(Message::FIND_NODE, AsString(key), nullptr, std::move(stop));
}

std::vector<Multiaddr> KadDht::AnnouncedAddresses() const { return WithoutLoopback(host_.ListenAddresses()); }

base::Status KadDht::Announce(const Bytes& key, std::stop_token stop) {
  const PeerInfo self{host_.Id(), AnnouncedAddresses()};
  shared_->providers.Add(key, self);
  const auto closest = FindClosestPeers(key, stop);
  if (!closest.ok()) return base::MakeError(closest.error());
  Message add;
  add.set_type(Message::ADD_PROVIDER);
  add.set_key(AsString(key));
  AppendPeer(*add.mutable_providerpeers(), self);
  const Query send = [this, add](const PeerId& peer, std::stop_token st) -> base::Result<Answer> {
    const auto sent = Request(peer, add, st);
    if (!sent.ok()) return base::MakeError(sent.error());
    return Answer{};
  };
  // Answers that name no one make the lookup ask each of its seeds once,
  // alpha at a time.
  const base::StopAny linked{stop, closing_.get_token()};
  // With k set to the number of seeds none falls outside the limit: 20 peers found means 20 to
  // ask, and one that fails is not replaced by another.
  const auto took = Lookup({KadKeyOf(key), host_.Id(), *closest, closest->size()}, pool_, send, nullptr, linked.Token());
  if (!took.ok()) return base::MakeError(took.error());
  if (took->empty()) return base::MakeError("no peer took the provider record");
  return {};
}

void KadDht::Remember(const Bytes& key) {
  std::lock_guard lock(mu_);
  provided_.insert(key);
  if (!reprovider_.joinable()) reprovider_ = std::jthread([this](std::stop_token stop) { Reprovide(stop); });
}

void KadDht::Reprovide(std::stop_token stop) {
  auto next = time_.Monotonic();
  for (;;) {
    // Counted from the last planned time, not from when the work ended: a round that takes 10
    // minutes is followed by a sleep of 2 h 50 min.
    next = base::AddSaturated(next, kReprovideInterval);
    if (!time_.SleepUntil(next, stop)) return;
    std::vector<Bytes> keys;
    {
      // Copies the keys so that mu_ is not held during the announcements, which would block
      // Provide for their whole length.
      std::lock_guard lock(mu_);
      keys.assign(provided_.begin(), provided_.end());
    }
    for (const auto& key : keys) (void)Announce(key, stop);
  }
}

base::Status KadDht::Provide(const Cid& cid, std::stop_token stop) {
  const Bytes key = cid.hash().Encode();
  Remember(key);
  return Announce(key, std::move(stop));
}

base::Result<std::vector<PeerInfo>> KadDht::FindProviders(const Cid& cid, std::size_t limit, std::stop_token stop) {
  const Bytes key = cid.hash().Encode();
  std::vector<PeerInfo> found;
  // True once there are enough.
  auto take = [&](const PeerInfo& provider) {
    auto it = std::find_if(found.begin(), found.end(), [&](const PeerInfo& p) { return p.id == provider.id; });
    if (it == found.end()) {
      found.push_back(provider);
    } else {
      MergeAddresses(it->addresses, provider.addresses);
    }
    // Repeats do not count: with limit 2, the sequence A, A, B is enough only at B.
    return limit != 0 && found.size() >= limit;
  };
  for (const auto& provider : shared_->server.ProvidersOf(key)) {
    if (take(provider)) return found;
  }
  const OnAnswer on_answer = [&](const PeerId&, const Answer& answer) {
    // any_of stops at the first true, so found does not grow past a nonzero limit. The lookup
    // calls this on the caller's own thread, so found needs no lock.
    return std::any_of(answer.providers.begin(), answer.providers.end(), take);
  };
  const auto lookup = RunLookup(Message::GET_PROVIDERS, AsString(key), on_answer, std::move(stop));
  // Providers already found outweigh a lookup that was stopped or had no one to ask.
  if (!lookup.ok() && found.empty()) return base::MakeError(lookup.error());
  return found;
}

base::Status KadDht::Advertise(std::string_view name_space, std::stop_token stop) {
  return Provide(Cid::OfText(name_space), std::move(stop));
}

base::Result<std::vector<PeerInfo>> KadDht::FindPeers(std::string_view name_space, std::size_t limit,
                                                      std::stop_token stop) {
  // One more, in case we are among them.
  auto found = FindProviders(Cid::OfText(name_space), limit == 0 ? 0 : limit + 1, std::move(stop));
  if (!found.ok()) return found;
  std::erase_if(*found, [&](const PeerInfo& p) { return p.id == host_.Id(); });
  // With limit 20, 21 were asked for: if we were among them at most 20 remain, if not a 21st is
  // cut.
  if (limit != 0 && found->size() > limit) found->erase(found->begin() + static_cast<std::ptrdiff_t>(limit), found->end());
  return found;
}

}  // namespace velkarin::p2p::kad
