/*
 * Routes PTP messages from the global and per-interface sockets to the client instance that serves
 * their interface, domain and sender, or else to the mesh. Start opens the sockets, builds
 * instances for the configured PTP sources and then runs two tasks: one dispatches messages, the
 * other passes TAI and clock quality updates on. mu_ guards the instance map and the reservations
 * for instances still being built. An Announce in an unserved domain can add a source and its
 * instance at run time. On destruction the tasks end first, then the instances, then the sockets.
 */
#include "ptp/controller/controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "base/select.h"
#include "base/stdout.h"
#include "core/config/holders.h"
#include "core/events/annotation_log_entry.h"
#include "discipline/adjusttime/adjusttime.h"

namespace velkarin::ptp {

namespace {

// An empty vector counts as all zero, because std::all_of is true when there is nothing to test.
bool AllZero(const std::vector<std::uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// Takes the first interface that is up and has a non-zero hardware address and puts FF FE in its
// middle: 00:1B:21:AA:BB:CC becomes 00 1B 21 FF FE AA BB CC. The order of the list therefore
// decides the identity.
ClockIDField MakeClockIdentity(const std::vector<platform::NetInterface>& interfaces, std::int64_t seed_ns) {
  for (const auto& i : interfaces) {
    if (!i.up || i.hardware_address.empty() || AllZero(i.hardware_address)) continue;
    // A first usable address that is not 6 bytes long ends the search: later interfaces are not
    // tried and the identity comes from the random letters below.
    if (i.hardware_address.size() != 6) break;
    const auto& m = i.hardware_address;
    return {{m[0], m[1], m[2], 0xFF, 0xFE, m[3], m[4], m[5]}};
  }
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The seed is the only input to the generator, so the same seed_ns repeats the same letters
  // after the fixed FF 01 prefix.
  std::mt19937_64 random(static_cast<std::uint64_t>(seed_ns));
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  ClockIDField id{{0xFF, 0x01}};
  for (std::size_t i = 2; i < id.Id.size(); ++i) id.Id[i] = static_cast<std::uint8_t>(kLetters[pick(random)]);
  return id;
}

std::shared_ptr<CommonOrigin> makeNormalOrigin(const core::sources::TimeSourceConfiguration& source) {
  const auto& c = source.ExternalClockConfig;
  auto origin = std::make_shared<CommonOrigin>();
  origin->OriginName = std::string(OriginTypeNames[0]);
  origin->OriginType = 0;
  origin->OriginVlan = 0;
  origin->OriginIface = c.interface;
  std::string text = std::to_string(c.domain);
  if (!c.interface.empty()) text += ":" + c.interface;
  if (c.unicast_master_table.size() == 1) text += ":" + c.unicast_master_table[0];
  origin->OriginDescription = text;
  origin->OriginIdentifier = text;
  return origin;
}

Controller::Controller(std::stop_token done, bool peer_delay_multicast,
                       std::map<std::string, core::sources::MulticastIface> multicast_ifaces, ControllerEnvironment env)
    : done_(std::move(done)),
      env_(std::move(env)),
      multicastIfaces_(std::move(multicast_ifaces)),
      enablePTPPeerDelayMulticast_(peer_delay_multicast),
      packetStats_([this] {
        return env_.sockets.precise_time ? env_.sockets.precise_time() : discipline::adjusttime::GetPreciseTime();
      }) {
  // Unset parts of the environment get their process-wide defaults here. The order matters: the
  // client environment copies foreign_clocks, interfaces and resolve from env_, so those must be
  // filled in first.
  if (env_.config == nullptr) env_.config = &core::AppConfig();
  if (env_.interfaces == nullptr) env_.interfaces = &platform::HostNetInterfaces();
  if (env_.foreign_clocks == nullptr) env_.foreign_clocks = &ForeignClocksTable();
  if (env_.clients.foreign_clocks == nullptr) env_.clients.foreign_clocks = env_.foreign_clocks;
  // The instances see the interfaces the controller made their sockets for.
  if (env_.clients.interfaces == nullptr) env_.clients.interfaces = env_.interfaces;
  if (!env_.sources) env_.sources = [] { return core::sources::GetStore().GetSources(); };
  if (!env_.auto_create) env_.auto_create = [](std::uint8_t d) { return core::sources::GetStore().AutoCreatePTPSource(d); };
  if (!env_.print_line) env_.print_line = [](std::string_view line) { base::PrintLine(line); };
  if (!env_.resolve) env_.resolve = [](std::string_view host) { return platform::ResolveIP(host); };
  if (!env_.now_ns) env_.now_ns = [] { return base::Now().UnixNanos(); };
  if (!env_.clients.resolve) env_.clients.resolve = env_.resolve;

  const auto& tuning = Config().clock_sync.advanced.ptp_tuning;
  // Any value other than 1588-2019, including an empty one, selects kVersion2008.
  version_ = tuning.ptp_standard == "1588-2019" ? kVersion2019 : kVersion2008;
  // The master sides the instances make announce the same standard and
  // follow the same transmit setting as the controller.
  env_.clients.server.version = version_;
  env_.clients.server.synchronise_tx = tuning.synchronise_tx;
  // A master side takes its stamped sends back from its socket itself; the
  // packet statistics count them as they count what the dispatcher routes.
  env_.clients.server.seen_own_transmission = [this](const Message& message) {
    if (packetStats_.Enabled()) packetStats_.Record(message);
  };
  autoDiscoverEnabled_ = tuning.auto_discover_enabled;
  if (Config().clock_sync.tessarin.enable) tessarinState_.emplace();
  auto listed = env_.interfaces->List();
  // A failed interface listing counts as an empty list, so the identity is then drawn from the
  // current time.
  clockID_ = MakeClockIdentity(listed.ok() ? *listed : std::vector<platform::NetInterface>{}, env_.now_ns());
  if (!tuning.enable_ptp_global_sockets) {
    logger_.Warn("Cannot disable global sockets on Windows. Re-enabling...");
    // The setting is written back only when the application's own config is in use; a config
    // passed in through env stays as it is.
    if (env_.config == &core::AppConfig()) core::SetEnablePtpGlobalSockets(true);
  }
}

Controller::~Controller() {
  // The task loops wait on stop_, not on the jthread's own stop token, so this request must come
  // before the two assignments below, which join the threads. Without it the joins would wait
  // until done fires.
  stop_.RequestStop();
  dispatcher_ = {};
  notifications_ = {};
  // Every instance ends before the sockets it sends through (subscriptions
  // cancel as they end), even one that somebody else still holds.
  std::vector<std::shared_ptr<Client>> instances;
  if (tessarinState_) {
    std::lock_guard lock(tessarinState_->mu);
    for (auto& [port, stop] : tessarinState_->doneChannels) stop.request_stop();
    for (const auto& feed : tessarinState_->started) {
      // A feed that is already gone is skipped; one still alive is kept by instances until it has
      // been joined.
      if (auto alive = feed.lock()) instances.push_back(std::move(alive));
    }
    tessarinState_->byLocalPortNumber.clear();
    tessarinState_->byRemotePortID.clear();
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, client] : clients_) instances.push_back(client);
  }
  // Joined after both locks are released, so an instance that needs one of them while ending
  // cannot deadlock with this destructor. If Start ran, RunDispatcher has already called Stop on
  // the clients by now.
  for (const auto& instance : instances) instance->Join();
}

std::optional<platform::NetInterface> Controller::CheckInterface(const std::string& name) {
  auto found = env_.interfaces->ByName(name);
  if (!found.ok()) {
    logger_.Error("Couldn't find raw socket interface " + name + ": " + found.error());
    return std::nullopt;
  }
  return std::move(found).value();
}

// Collects the interfaces that need their own event and general sockets, each with its peer-delay
// flag. An interface that cannot be found is logged and left out, and *mesh_iface is set only when
// the mesh interface exists.
std::map<std::string, std::pair<platform::NetInterface, bool>> Controller::WantedPairs(std::string* mesh_iface) {
  std::map<std::string, std::pair<platform::NetInterface, bool>> wanted;
  const auto peer_delay_of = [this](const std::string& name) {
    auto it = multicastIfaces_.find(name);
    return it != multicastIfaces_.end() && it->second.PeerDelay;
  };
  for (const auto& source : env_.sources()) {
    const auto& c = source.ExternalClockConfig;
    if (c.protocol != "ptp" || c.interface.empty()) continue;
    if (c.use_layer2) {
      // A layer 2 source adds no socket pair. The set limits the existence check, and its error
      // line, to once per interface name.
      if (layer2Sockets_.count(c.interface) == 0) {
        CheckInterface(c.interface);
        layer2Sockets_.insert(c.interface);
      }
      continue;
    }
    // Every source of the interface that uses peer delay needs the group,
    // not only the first that named it.
    const bool peer_delay = c.delay_strategy == "p2p";
    if (auto it = wanted.find(c.interface); it != wanted.end()) {
      // The flag can only go from false to true, so the order of the sources does not matter: one
      // without p2p followed by one with it gives true, as does the reverse.
      it->second.second = it->second.second || peer_delay;
      continue;
    }
    if (auto found = CheckInterface(c.interface)) {
      wanted.emplace(c.interface, std::pair{std::move(*found), peer_delay || peer_delay_of(c.interface)});
    }
  }
  if (tessarinState_) {
    const std::string& name = Config().clock_sync.tessarin.interface;
    auto found = env_.interfaces->ByName(name);
    if (!found.ok()) {
      logger_.Error("Unable to create PTP sockets for Tessarin: " + found.error());
    } else {
      *mesh_iface = name;
      // try_emplace leaves an entry made by a source untouched, so a peer-delay flag already
      // raised for this interface survives.
      wanted.try_emplace(name, std::pair{std::move(*found), peer_delay_of(name)});
    }
  }
  return wanted;
}

// Files the pair only when both sockets were made; if either fails, the error is returned and
// neither the map nor the index set changes. LeftToInterfaceSocket relies on the index set naming
// exactly the interfaces that have a pair.
base::Status Controller::MakePair(const platform::NetInterface& iface, bool peer_delay) {
  auto event = PTPSocket::NewInterfaceSocket(kEventPort, iface, done_, &messageChannel_, peer_delay, env_.sockets);
  if (!event.ok()) return base::MakeError(event.error());
  auto general = PTPSocket::NewInterfaceSocket(kGeneralPort, iface, done_, &messageChannel_, peer_delay, env_.sockets);
  if (!general.ok()) return base::MakeError(general.error());
  (*event)->SendReportsTo(&reportChannel_);
  (*general)->SendReportsTo(&reportChannel_);
  layer4Sockets_[iface.name] = {std::move(event).value(), std::move(general).value()};
  layer4Indexes_.insert(static_cast<std::uint32_t>(iface.index));
  return {};
}

void Controller::OpenSockets() {
  std::string mesh_iface;
  const auto wanted = WantedPairs(&mesh_iface);
  // Sockets bound to one interface share the ports with the global ones.
  event_ = PTPSocket::NewGeneralSocket(kEventPort, done_, &messageChannel_, enablePTPMulticast_,
                                       enablePTPPeerDelayMulticast_, env_.sockets, !wanted.empty());
  general_ = PTPSocket::NewGeneralSocket(kGeneralPort, done_, &messageChannel_, enablePTPMulticast_,
                                         enablePTPPeerDelayMulticast_, env_.sockets, !wanted.empty());
  event_->SendReportsTo(&reportChannel_);
  general_->SendReportsTo(&reportChannel_);
  // The pairs are bound after the global sockets: of sockets sharing a
  // port, the system hands a unicast datagram to the one bound last that
  // may take it, so a datagram of an interface with a pair goes to that
  // pair and every other to the global sockets.
  for (const auto& [name, entry] : wanted) {
    // A pair that cannot be made is not fatal: OnItsSockets later moves the sources of that
    // interface to the global sockets.
    auto made = MakePair(entry.first, entry.second);
    if (!made.ok() && name == mesh_iface) logger_.Error("Unable to create PTP sockets for Tessarin: " + made.error());
  }
  // Sockets start running only after all of them are bound and know their report channel.
  event_->RunSocket();
  general_->RunSocket();
  for (auto& [name, pair] : layer4Sockets_) {
    pair.event->RunSocket();
    pair.general->RunSocket();
  }
}

// The pointers are borrowed from the controller's sockets, so whoever holds them must end before
// the controller's members do. An empty or unknown interface name gets the global sockets.
PTPSockets Controller::SocketsFor(const std::string& iface) const {
  auto it = iface.empty() ? layer4Sockets_.end() : layer4Sockets_.find(iface);
  if (it == layer4Sockets_.end()) return GlobalSockets();
  return {it->second.general.get(), it->second.event.get()};
}

std::vector<std::pair<std::string, PTPSockets>> Controller::InterfaceSockets() const {
  std::vector<std::pair<std::string, PTPSockets>> out;
  for (const auto& [name, pair] : layer4Sockets_) out.emplace_back(name, PTPSockets{pair.general.get(), pair.event.get()});
  return out;
}

core::sources::TimeSourceConfiguration Controller::OnItsSockets(
    const core::sources::TimeSourceConfiguration& source) const {
  core::sources::TimeSourceConfiguration placed = source;
  auto& c = placed.ExternalClockConfig;
  // Clearing the name keeps the context key, port number and sockets in agreement. A source on
  // eth1 without a pair, in domain 0 and with no single master, gets the key of the empty
  // interface and domain 0, which RouteLocked tries last.
  if (!c.use_layer2 && !c.interface.empty() && layer4Sockets_.count(c.interface) == 0) c.interface.clear();
  return placed;
}

// True for a multicast datagram that a global socket received on an interface with its own pair.
// The pair's socket receives the group as well, so handling both copies would count and deliver
// the message twice.
bool Controller::LeftToInterfaceSocket(const MessageData& data) const {
  return !data.CMsgData.IfaceSpecificSocket && data.MsgQueue == 0 && data.IPv4Header &&
         data.IPv4Header->Dst.IsMulticast() && layer4Indexes_.count(data.CMsgData.IfIndex) != 0;
}

void Controller::Start() {
  // Must come before the sources are configured, because OnItsSockets and SocketsFor look up the
  // finished pairs. A source that first appears in the second listing simply uses whatever pairs
  // exist.
  OpenSockets();
  for (const auto& source : env_.sources()) ConfigureTimeSource(source);
  // The tasks end on done, or when the controller is destroyed first.
  stop_.Follow(done_);
  dispatcher_ = std::jthread([this] { RunDispatcher(stop_.Token()); });
  notifications_ = std::jthread([this] { RunNotifications(stop_.Token()); });
  if (env_.hooks.register_commands) env_.hooks.register_commands();
}

// The master table must have at least one entry. A zone suffix is cut off before resolving:
// fe80::1%eth0 is looked up as fe80::1, and without a % the whole entry is used.
std::optional<platform::IPAddress> Controller::SingleMaster(const core::ClockConfig& c) {
  const std::string& entry = c.unicast_master_table[0];
  auto resolved = env_.resolve(std::string_view(entry).substr(0, entry.find('%')));
  if (!resolved.ok()) {
    env_.print_line("singleUMT err: " + resolved.error());
    return std::nullopt;
  }
  return *resolved;
}

Controller::SourceContext Controller::ContextOf(const core::sources::TimeSourceConfiguration& source) {
  const auto& c = source.ExternalClockConfig;
  // A host name is resolved once: the instance's key, its foreign-master
  // context and its registration all name the same address.
  std::optional<platform::IPAddress> master;
  // The key carries an address only for a source with exactly one master that is not server-only.
  // If resolving fails, the key has no address and the instance is filed for its interface and
  // domain alone.
  if (c.unicast_master_table.size() == 1 && !c.server_only) master = SingleMaster(c);
  return {MakeContextKey(c.interface, c.domain, master), master};
}

// The caller must hold mu_. False means that the context has an instance or that another call is
// already building one; in neither case is anything reserved.
bool Controller::ReserveLocked(const ContextKey& key) {
  return clients_.count(key) == 0 && configuring_.insert(key).second;
}

// Returns true for a source of another protocol and for a context already taken as well, so the
// result does not tell whether an instance was made.
bool Controller::ConfigureTimeSource(const core::sources::TimeSourceConfiguration& configured) {
  if (configured.ExternalClockConfig.protocol != "ptp") return true;
  const auto source = OnItsSockets(configured);
  const SourceContext context = ContextOf(source);
  {
    std::lock_guard lock(mu_);
    if (!ReserveLocked(context.key)) return true;  // one instance per context
  }
  // Called with mu_ released, because MakeReserved takes it again to file the instance.
  MakeReserved(source, context);
  return true;
}

void Controller::MakeReserved(const core::sources::TimeSourceConfiguration& source, const SourceContext& context) {
  // Made and started without the routing lock: the peer-identity file, the
  // interface lookup and the instance's tasks take their time, and routing
  // goes on meanwhile. The reservation keeps a second configuration of the
  // same context out until the instance is filed.
  const auto& c = source.ExternalClockConfig;
  // 999 stays when the source has no interface or the lookup fails; otherwise the interface index
  // is used, so index 12 gives port number 12.
  std::uint16_t port_number = 999;
  if (!c.interface.empty()) {
    if (auto found = env_.interfaces->ByName(c.interface); found.ok()) {
      port_number = static_cast<std::uint16_t>(found->index);
    }
  }
  // The foreign-clock context exists before the instance is filed, so that an Announce routed to
  // the instance can find it in ProcessAnnounce.
  env_.foreign_clocks->CreateForeignClocksContext(context.key, c.announce_interval);
  Channels channels;
  auto client = Client::NewClient(done_, channels, SocketsFor(c.interface), makeNormalOrigin(source), source,
                                  PortIDField{clockID_, port_number}, context.master, env_.clients);
  client->Start();
  std::lock_guard lock(mu_);
  // The reservation is dropped and the instance filed under the same lock, so ServedLocked finds
  // the context in one place or the other, with no gap in which a second instance could be
  // started.
  configuring_.erase(context.key);
  clients_[context.key] = std::move(client);
}

// Matches the exact key, without the wider fallbacks of RouteLocked.
std::shared_ptr<Client> Controller::FindClient(const ContextKey& key) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(key);
  return it == clients_.end() ? nullptr : it->second;
}

// Returns a copy, so callers can stop or update instances without holding mu_, and the shared
// pointers keep those instances alive meanwhile.
std::vector<std::pair<ContextKey, std::shared_ptr<Client>>> Controller::Clients() const {
  std::lock_guard lock(mu_);
  return {clients_.begin(), clients_.end()};
}

bool Controller::InMeshDomain(std::uint8_t domain) const {
  if (!tessarinState_) return false;
  std::lock_guard lock(tessarinState_->mu);
  return tessarinState_->domains.count(domain) != 0;
}

std::shared_ptr<Client> Controller::RouteLocked(const std::string& iface, std::uint8_t domain,
                                                const std::optional<platform::IPAddress>& ip,
                                                std::string* used_iface) const {
  const std::pair<ContextKey, const std::string*> keys[] = {
      {MakeContextKey(iface, domain, ip), &iface},
      {MakeContextKey(iface, domain, std::nullopt), &iface},
      {MakeContextKey("", domain, std::nullopt), nullptr},
  };
  for (const auto& [key, name] : keys) {
    auto it = clients_.find(key);
    if (it == clients_.end()) continue;
    if (used_iface != nullptr) *used_iface = name != nullptr ? *name : std::string();
    return it->second;
  }
  return nullptr;
}

void Controller::dispatchMessage(MessageData data) {
  // Dropped before the statistics and the Announce handling, so a duplicate copy reaches neither.
  if (LeftToInterfaceSocket(data)) return;
  auto header = Client::GetHeader(data);
  if (!header.ok() || !header->ValidateHeader().ok()) return;
  Message message{std::move(data), *header};
  if (packetStats_.Enabled()) packetStats_.Record(message);
  // Done before the routing below: an instance that this Announce causes to be made is already
  // filed when RouteLocked runs, so it can receive the same Announce. mu_ must be free here, since
  // ProcessAnnounce takes it.
  if (message.Data.DataBuffer.Data[0] == kAnnounce && message.Data.MsgQueue == 0) ProcessAnnounce(message);
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mu_);
    client = RouteLocked(message.Data.CMsgData.Ifname, header->DomainNumber, message.GetSrcNetIP(), nullptr);
  }
  if (client) {
    // Delivered outside the lock; the shared pointer keeps the instance alive. A matching client
    // takes precedence over the mesh, even in a mesh domain.
    client->Deliver(std::move(message));
  } else if (InMeshDomain(header->DomainNumber)) {
    attemptTessarinDispatch(message);
  }
}

void Controller::ProcessAnnounce(const Message& message) {
  const std::uint8_t domain = message.Header.DomainNumber;
  // Mesh domains are left out, so their Announces never lead to an auto-discovered source.
  if (InMeshDomain(domain)) return;
  const auto ip = message.GetSrcNetIP();
  std::string iface;
  std::shared_ptr<Client> held;
  {
    std::lock_guard lock(mu_);
    held = RouteLocked(message.Data.CMsgData.Ifname, domain, ip, &iface);
  }
  if (held) {
    // Looks up the context by the interface the instance is filed under, not the one the message
    // came in on. For an instance on the global sockets that name is empty even if the Announce
    // arrived on eth0.
    if (auto* context = env_.foreign_clocks->GetForeignClocksContext(iface, domain, ip)) {
      context->ParseAnnounceMessage(iface, message);
    }
    return;
  }
  if (autoDiscoverEnabled_) AutoDiscover(message);
}

// The caller must hold mu_. Checks the same three keys as RouteLocked against the reservations
// too, so an Announce does not create a source for a context whose instance is still being built.
bool Controller::ServedLocked(const std::string& iface, std::uint8_t domain,
                              const std::optional<platform::IPAddress>& ip) const {
  if (RouteLocked(iface, domain, ip, nullptr)) return true;
  for (const ContextKey& key : {MakeContextKey(iface, domain, ip), MakeContextKey(iface, domain, std::nullopt),
                                MakeContextKey("", domain, std::nullopt)}) {
    if (configuring_.count(key) != 0) return true;
  }
  return false;
}

void Controller::AutoDiscover(const Message& message) {
  const std::uint8_t domain = message.Header.DomainNumber;
  const auto ip = message.GetSrcNetIP();
  std::optional<core::sources::TimeSourceConfiguration> source;
  SourceContext context;
  {
    // The check, the new source and its reservation under one lock: two
    // Announces of a new domain make one source.
    std::lock_guard lock(mu_);
    if (ServedLocked(message.Data.CMsgData.Ifname, domain, ip)) return;
    // Runs with mu_ held, so auto_create must not wait for anything that needs this lock. An empty
    // result means that no source is added.
    source = env_.auto_create(domain);
    if (!source) return;
    source->ExternalClockConfig.interface = message.Data.CMsgData.Ifname;
    // The interface may be cleared here, so the key is built and reserved only from the placed
    // source.
    source = OnItsSockets(*source);
    context = ContextOf(*source);
    if (!ReserveLocked(context.key)) return;
  }
  MakeReserved(*source, context);
  const std::string text =
      fmt::format("New source discovered in PTP domain {} from {}", domain, ip ? ip->String() : "<nil>");
  Annotate(text, "autodiscover");
  logger_.Info(text);
}

void Controller::Annotate(const std::string& text, const std::string& tags) {
  core::AnnotationLogEntry entry{text, tags, {}};
  if (env_.sink != nullptr) {
    entry.Log(*env_.sink);
  } else {
    entry.Log();
  }
}

void Controller::RunDispatcher(std::stop_token done) {
  while (auto data = base::ReceiveFirstOf(done, reportChannel_, messageChannel_)) dispatchMessage(std::move(*data));
  // Reached when the receive loop ends. This only asks the clients to stop; the destructor waits
  // for them.
  for (const auto& [key, client] : Clients()) client->Stop();
  logger_.Warn("Shutting down...");
  if (tessarinState_) {
    // Each feed's stop is a stop source: requesting never waits and never
    // fails, whether or not the feed still runs.
    std::lock_guard lock(tessarinState_->mu);
    for (auto& [port, stop] : tessarinState_->doneChannels) stop.request_stop();
  }
}

// Waits for a TAI offset, a clock quality change or the stop, and passes values to the clients and
// the mesh feeds. The instance lists are fetched anew for each event, so instances discovered
// later are included from the next event on.
void Controller::RunNotifications(std::stop_token done) {
  std::shared_ptr<discipline::servo::ClockQualityChannel> quality;
  base::Channel<base::Duration>* tai = nullptr;
  if (env_.hooks.subscribe_clock_quality) quality = env_.hooks.subscribe_clock_quality("PTP/Controller");
  if (env_.hooks.tai_queue) tai = env_.hooks.tai_queue();
  // A missing source is a channel nothing ever sends on.
  base::Channel<base::Duration> no_tai(0);
  if (!quality) quality = std::make_shared<discipline::servo::ClockQualityChannel>(0);
  if (tai == nullptr) tai = &no_tai;
  while (true) {
    auto got = base::Select(done, *tai, *quality);
    if (got.Index() == 0) {
      for (const auto& [key, client] : Clients()) client->UpdateTAI(got.Get<0>());
      for (const auto& feed : TessarinFeeds()) feed->UpdateTAI(got.Get<0>());
    } else if (got.Index() == 1 && got.Get<1>() != nullptr) {
      const auto values = got.Get<1>()->Get();
      // The update is built once per event, so all receivers get the same set of values.
      const ClockQualityUpdate update{values.ClockClass, values.ClockAccuracy, values.OffsetScaledLogVariance,
                                      values.TimeSource, values.Traceable};
      for (const auto& [key, client] : Clients()) client->UpdateClockQuality(update);
      for (const auto& feed : TessarinFeeds()) feed->UpdateClockQuality(update);
    } else if (got.Stopped()) {
      return;
    }
  }
}

namespace {
// Null until NewController has built the instance.
Controller*& InstanceSlot() {
  static Controller* instance = nullptr;
  return instance;
}
}  // namespace

// Builds the process-wide controller on the first call; later calls do nothing and their arguments
// are ignored. It does not call Start, so that is left to the caller.
void NewController(std::stop_token done, bool peer_delay_multicast,
                   std::map<std::string, core::sources::MulticastIface> multicast_ifaces, ControllerHooks hooks) {
  static std::once_flag once;
  std::call_once(once, [&] {
    ControllerEnvironment env;
    // The servo hook must be copied before hooks is moved from on the next line.
    env.clients.servo = hooks.servo;
    env.hooks = std::move(hooks);
    InstanceSlot() = new Controller(std::move(done), peer_delay_multicast, std::move(multicast_ifaces), env);
  });
}

Controller* ControllerInstance() { return InstanceSlot(); }

}  // namespace velkarin::ptp
