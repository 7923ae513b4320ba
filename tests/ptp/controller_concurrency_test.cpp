// The PTP controller over an in-memory network, fake interfaces, a fake
// store and virtual time: identity, routing, auto-discovery, notifications
// and shutdown.
#include "ptp/controller/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "controller_support.h"

namespace velkarin::ptp {
namespace {

using platform::IPAddress;
using platform::UdpAddress;
using testing::LogCapture;

// Destination of the datagrams the tests inject, so it has to be the address the controller under
// test listens on.
const IPAddress kHost = testing::kControllerHost;

// Up by default, because being down is the exception a test has to ask for. An all-zero mac stands
// for an interface without a hardware address, as with lo.
platform::NetInterface Iface(std::string name, int index, std::vector<std::uint8_t> mac, bool up = true) {
  platform::NetInterface i;
  i.name = std::move(name);
  i.index = index;
  i.hardware_address = std::move(mac);
  i.up = up;
  return i;
}

// With no masters the instance is keyed by its domain alone. With one master the tests find it by
// domain plus that master's address. An empty iface asks for no particular interface.
core::sources::TimeSourceConfiguration PTPSource(std::uint8_t domain, std::vector<std::string> masters = {},
                                                 std::string iface = "") {
  core::sources::TimeSourceConfiguration s;
  s.ExternalClockConfig.protocol = "ptp";
  s.ExternalClockConfig.domain = domain;
  s.ExternalClockConfig.unicast_master_table = std::move(masters);
  s.ExternalClockConfig.interface = std::move(iface);
  return s;
}

// Encodes a datagram as a remote clock would send it. Anything but an Announce gets the body of a
// Sync, whatever the type in its header. Clock identity and port number 1 are the same for all
// callers, so two senders differ only in the IP address the datagram is injected from.
std::vector<std::uint8_t> Bytes(std::uint8_t type, std::uint8_t domain) {
  HeaderField h;
  h.MessageType = type;
  h.Ver = 2;
  h.DomainNumber = domain;
  h.SourcePortIdentity = {{{0x02, 0, 0, 0xFF, 0xFE, 0, 0, 1}}, 1};
  if (type == kAnnounce) {
    AnnounceMessage a;
    a.Hdr = h;
    // An Announce is 64 bytes on the wire: the 34-byte common header and 30 bytes of body.
    a.Hdr.MessageLength = 64;
    a.GrandmasterPriority1 = 128;
    const auto b = a.Encode();
    return {b.begin(), b.end()};
  }
  SyncMessage s;
  s.Hdr = h;
  const auto b = s.Encode();
  return {b.begin(), b.end()};
}

using testing::Eventually;

// The host's interfaces, whose listing, once closed, waits until opened
// again: a slow lookup in the middle of making an instance.
class GatedInterfaces : public platform::NetInterfaces {
 public:
  // Keeps a reference, so the wrapped interfaces must outlive this object.
  explicit GatedInterfaces(const platform::NetInterfaces& inner) : inner_(inner) {}
  // Const by its interface, yet it locks, counts and waits, which is why the mutex, the condition
  // variable and the counter are mutable. The wait releases the mutex; otherwise Open() could
  // never get in to end it.
  base::Result<std::vector<platform::NetInterface>> List() const override {
    std::unique_lock lock(mu_);
    if (closed_) {
      // Counted before the wait starts and announced at once, so WaitForWaiter() returns while
      // this call is still held.
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !closed_; });
    }
    return inner_.List();
  }
  void Close() { Set(true); }
  void Open() { Set(false); }
  // False after ten seconds without a held call, so a test fails instead of hanging. The counter
  // never goes down: once a call has been held, this stays true even after Open().
  bool WaitForWaiter() const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_ > 0; });
  }

 private:
  void Set(bool closed) {
    std::lock_guard lock(mu_);
    closed_ = closed;
    // Two kinds of waiter share the condition variable, held List() calls and WaitForWaiter().
    // Each rechecks its own predicate, so waking them together is harmless, while waking just one
    // could pick the wrong one.
    changed_.notify_all();
  }
  const platform::NetInterfaces& inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool closed_ = false;
  // Calls held so far, not calls held at this moment.
  mutable int waiting_ = 0;
};

class ControllerTest : public testing::ControllerFixture {
 protected:
  // The clock identity comes from eth0, since lo has an all-zero address. Index 2 matters too: it
  // is the port number expected of instances running on eth0's sockets.
  ControllerTest() {
    interfaces_.Add(Iface("lo", 1, {0, 0, 0, 0, 0, 0}));
    interfaces_.Add(Iface("eth0", 2, {0x00, 0x1B, 0x21, 0x12, 0x34, 0x56}));
  }

  // Builds controller_ from the fixture's current settings without starting it. Set hooks_ and
  // interfaces_override_ before the call, as they are read here. sources_ and auto_left_ are read
  // when the controller asks for them.
  void Make() {
    ControllerEnvironment env = Env();
    env.sources = [this] { return sources_; };
    // Stands in for the store's making of a source. auto_left_ is the number of requests still
    // granted: with 1, the first request gets a source and the next gets a Warning and nothing.
    // Refused requests count in auto_asks_ as well.
    env.auto_create = [this](std::uint8_t domain) -> std::optional<core::sources::TimeSourceConfiguration> {
      auto_asks_++;
      if (auto_left_ <= 0) {
        core::Warn("refused");
        return std::nullopt;
      }
      --auto_left_;
      return PTPSource(domain);
    };
    // May be called off the test's thread, so a test takes mu_ as well before it reads printed_.
    env.print_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      printed_.emplace_back(line);
    };
    // Knows a single name, gm.example, and turns a literal address into itself. Any other host
    // fails with a text the tests expect to see printed word for word.
    env.resolve = [](std::string_view host) -> base::Result<IPAddress> {
      if (host == "gm.example") return IPAddress::V4(10, 0, 0, 9);
      if (auto ip = IPAddress::Parse(host)) return *ip;
      return base::MakeError("lookup " + std::string(host) + ": no such host");
    };
    env.hooks = hooks_;
    if (interfaces_override_ != nullptr) env.interfaces = interfaces_override_;
    MakeController(std::move(env));
  }
  // The port follows the type: a Sync goes to the event port, anything else to the general port.
  // The assertion ends only this helper when it fails; the calling test runs on.
  void Send(std::uint8_t type, std::uint8_t domain, IPAddress from) {
    ASSERT_TRUE(fabric_.Inject({from, 320, {}}, {kHost, type == kSync ? kEventPort : kGeneralPort, {}},
                               Bytes(type, domain)));
  }
  // Null when there is no such instance. Without an ip it finds the instance of the whole domain,
  // not one made for a single master, even if both serve the same domain.
  std::shared_ptr<Client> ClientFor(std::uint8_t domain, std::optional<IPAddress> ip = std::nullopt) {
    return controller_->FindClient(MakeContextKey("", domain, ip));
  }
  // Gives "tags: text" for each annotation, in the order of the events. Events without an
  // annotation are passed over, but clock_sync is expected in each of them.
  std::vector<std::string> Annotations() const {
    std::vector<std::string> out;
    for (const auto& e : sink_.Events()) {
      if (e.fields["clock_sync"].contains("host") && e.fields["clock_sync"]["host"].contains("annotation")) {
        const auto& a = e.fields["clock_sync"]["host"]["annotation"];
        out.push_back(a["tags"].get<std::string>() + ": " + a["text"].get<std::string>());
      }
    }
    return out;
  }

  std::vector<core::sources::TimeSourceConfiguration> sources_;
  std::atomic<int> auto_left_{0};
  std::atomic<int> auto_asks_{0};
  std::mutex mu_;
  std::vector<std::string> printed_;
  ControllerHooks hooks_;
  // Not owned. Null leaves the interfaces that Env() supplies.
  const platform::NetInterfaces* interfaces_override_ = nullptr;
};

// The identity is the MAC with FF FE put in its middle: 00 1B 21 and 12 34 56 become
// 001B21FFFE123456. eth9 shows that an address alone is not enough, the interface must also be up.
TEST(ClockIdentity, FromTheFirstUpInterfaceWithAnAddress) {
  const std::vector<platform::NetInterface> host = {
      Iface("lo", 1, {0, 0, 0, 0, 0, 0}),  // listed first, up, all zero: no address
      Iface("eth9", 2, {0x02, 0, 0, 0, 0, 9}, false),
      Iface("eth0", 3, {0x00, 0x1B, 0x21, 0x12, 0x34, 0x56}),
  };
  EXPECT_EQ((PortIDField{MakeClockIdentity(host, 0), 0}).String(), "{001B21FFFE123456}:0");
  // No interface at all and an interface without an address must both lead to the made-up
  // identity: the bytes FF 01, then six letters that depend on the seed.
  for (const auto& none : {std::vector<platform::NetInterface>{}, std::vector{Iface("lo", 1, {0, 0, 0, 0, 0, 0})}}) {
    const ClockIDField id = MakeClockIdentity(none, 12345);
    EXPECT_EQ(id.Id[0], 0xFF);
    EXPECT_EQ(id.Id[1], 0x01);
    for (int i = 2; i < 8; ++i) EXPECT_TRUE(std::isalpha(id.Id[i])) << int(id.Id[i]);
    EXPECT_EQ(id, MakeClockIdentity(none, 12345));  // seeded
  }
}

TEST_F(ControllerTest, IdentityVersionAndTheGlobalSocketsWarning) {
  config_.clock_sync.advanced.ptp_tuning.ptp_standard = "1588-2019";
  Make();
  EXPECT_EQ((PortIDField{controller_->GetClockID(), 0}).String(), "{001B21FFFE123456}:0");
  EXPECT_EQ(controller_->Version(), kVersion2019);
  EXPECT_EQ(logs_.Count("PTP/Controller W Cannot disable global sockets on Windows. Re-enabling..."), 1u);
  controller_.reset();
  config_.clock_sync.advanced.ptp_tuning.ptp_standard = "1588-2008";
  config_.clock_sync.advanced.ptp_tuning.enable_ptp_global_sockets = true;
  Make();
  EXPECT_EQ(controller_->Version(), kVersion2008);
  // logs_ spans both controllers, so a count still at 1 means the second one, with global sockets
  // enabled, added no warning.
  EXPECT_EQ(logs_.Count("PTP/Controller W Cannot disable global sockets on Windows. Re-enabling..."), 1u);
}

TEST_F(ControllerTest, RoutesBySingleMasterThenByDomain) {
  sources_ = {PTPSource(0, {"10.0.0.1"}), PTPSource(0)};
  Make();
  controller_->Start();
  auto single = ClientFor(0, IPAddress::V4(10, 0, 0, 1));
  auto any = ClientFor(0);
  ASSERT_TRUE(single && any);
  // The port number of an instance that has no interface of its own.
  EXPECT_EQ(single->LocalPortId().PortNumber, 999);
  Send(kSync, 0, IPAddress::V4(10, 0, 0, 1));
  Send(kSync, 0, IPAddress::V4(10, 0, 0, 2));
  Send(kSync, 0, IPAddress::V4(10, 0, 0, 2));
  Send(kSync, 7, IPAddress::V4(10, 0, 0, 2));  // no instance: dropped
  EXPECT_TRUE(Eventually([&] { return single->Stats().Entry().Packets.Sync.In == 1; }));
  EXPECT_TRUE(Eventually([&] { return any->Stats().Entry().Packets.Sync.In == 2; }));
  // The single master was shared out to its instance.
  EXPECT_EQ(single->UnicastMasterTable(), std::vector<std::string>{"10.0.0.1"});
}

// Three datagrams: one of 33 bytes, a byte short of the PTP header, one with version 3 in the low
// half of its second byte, and a good one. Only the last may be counted.
TEST_F(ControllerTest, BadDatagramsAreDroppedSilently) {
  sources_ = {PTPSource(0)};
  Make();
  controller_->Start();
  auto client = ClientFor(0);
  auto wrong_version = Bytes(kSync, 0);
  wrong_version[1] = 0x03;
  for (const auto& bytes : {std::vector<std::uint8_t>(33, 0), wrong_version, Bytes(kSync, 0)}) {
    fabric_.Inject({IPAddress::V4(10, 0, 0, 1), 319, {}}, {kHost, kEventPort, {}}, bytes);
  }
  EXPECT_TRUE(Eventually([&] { return client->Stats().Entry().Packets.Sync.In == 1; }));
  for (const auto& line : logs_.Lines()) {
    // This warning comes from making the controller with global sockets off, not from a datagram.
    if (line.find("global sockets") != std::string::npos) continue;
    EXPECT_EQ(line.find(" W "), std::string::npos) << line;
  }
}

TEST_F(ControllerTest, HostNameMasterIsResolvedOnceAndNamesTheContext) {
  sources_ = {PTPSource(0, {"gm.example"}), PTPSource(1, {"bad.example"})};
  Make();
  controller_->Start();
  auto client = ClientFor(0, IPAddress::V4(10, 0, 0, 9));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->UnicastMasterTable(), std::vector<std::string>{"gm.example"});
  ASSERT_TRUE(ClientFor(1));  // unresolved: no address in its key
  {
    std::lock_guard lock(mu_);
    // Comparing the whole list also shows that the failed lookup was reported once and that the
    // good name printed nothing.
    EXPECT_EQ(printed_, std::vector<std::string>{"singleUMT err: lookup bad.example: no such host"});
  }
  Send(kAnnounce, 0, IPAddress::V4(10, 0, 0, 9));
  // Port number 1 is the one Bytes() puts in the header; the address checked next comes from the
  // datagram's sender.
  EXPECT_TRUE(Eventually([&] { return client->RemotePortId().PortNumber == 1; }));
  EXPECT_EQ(client->RemoteIP(), "10.0.0.9");
  EXPECT_EQ(client->Mode(), kModeMulticast);
}

TEST_F(ControllerTest, AutoDiscoveryMakesOneSourcePerDomain) {
  config_.clock_sync.advanced.ptp_tuning.auto_discover_enabled = true;
  auto_left_ = 1;
  Make();
  controller_->Start();
  Send(kAnnounce, 5, IPAddress::V4(10, 0, 0, 1));
  Send(kAnnounce, 5, IPAddress::V4(10, 0, 0, 2));
  EXPECT_TRUE(Eventually([&] { return ClientFor(5) != nullptr; }));
  EXPECT_TRUE(logs_.WaitFor("PTP/Controller I New source discovered in PTP domain 5 from 10.0.0.1"));
  // The second Announce already reached the new source's masters.
  EXPECT_TRUE(Eventually([&] { return ClientFor(5)->RemoteIP() == "10.0.0.2"; }));
  // Checked after the second Announce is known to have arrived, so the count covers both: the
  // first made the source, the second found it.
  EXPECT_EQ(auto_asks_.load(), 1);
  EXPECT_EQ(Annotations().front(), "autodiscover: New source discovered in PTP domain 5 from 10.0.0.1");

  // Refused: only the store's Warning, asked again at each Announce.
  Send(kAnnounce, 6, IPAddress::V4(10, 0, 0, 1));
  Send(kAnnounce, 6, IPAddress::V4(10, 0, 0, 1));
  EXPECT_TRUE(logs_.WaitFor(" W refused", 2));
  EXPECT_EQ(ClientFor(6), nullptr);
  EXPECT_EQ(controller_->Clients().size(), 1u);
}

TEST_F(ControllerTest, NoDiscoveryWhenOffOrInAMeshDomain) {
  config_.clock_sync.tessarin.enable = true;
  config_.clock_sync.advanced.ptp_tuning.auto_discover_enabled = true;
  auto_left_ = 5;
  Make();
  // Filled before Start(), so the domain is known before any datagram can arrive.
  controller_->GetTessarinState()->domains.insert(9);
  controller_->Start();
  EXPECT_TRUE(logs_.WaitFor("PTP/Controller E Unable to create PTP sockets for Tessarin: "
                            "route ip+net: invalid network interface name"));
  Send(kAnnounce, 9, IPAddress::V4(10, 0, 0, 1));
  Send(kSync, 0, IPAddress::V4(10, 0, 0, 1));  // a later datagram proves the first was handled
  // Something that must not happen cannot be waited for, hence a fixed pause before the count is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(auto_asks_.load(), 0);
  done_.request_stop();
  controller_.reset();

  config_.clock_sync.tessarin.enable = false;
  config_.clock_sync.advanced.ptp_tuning.auto_discover_enabled = false;
  // A stop_source stays stopped once asked, so the second controller needs a new one before it is
  // made.
  done_ = std::stop_source();
  Make();
  controller_->Start();
  Send(kAnnounce, 3, IPAddress::V4(10, 0, 0, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // auto_left_ is still 5 here, so a request would have been granted. Zero requests therefore
  // comes from the setting, not from a spent allowance.
  EXPECT_EQ(auto_asks_.load(), 0);
}

TEST_F(ControllerTest, NotificationsReachEveryInstance) {
  auto tai = std::make_shared<base::Channel<base::Duration>>(0);
  // Has to be set before Make(), which copies the hooks. The lambda holds the shared pointer, so
  // the raw pointer it hands out stays valid as long as the hook exists.
  hooks_.tai_queue = [tai] { return tai.get(); };
  sources_ = {PTPSource(0), PTPSource(1)};
  Make();
  controller_->Start();
  ASSERT_TRUE(tai->Send(base::kSecond * 37, done_.get_token()));
  EXPECT_TRUE(Eventually([&] {
    return ClientFor(0)->SystemTai() == base::kSecond * 37 && ClientFor(1)->SystemTai() == base::kSecond * 37;
  }));
}

TEST_F(ControllerTest, ShutdownStopsEveryInstanceThenWarns) {
  sources_ = {PTPSource(0), PTPSource(1)};
  Make();
  controller_->Start();
  done_.request_stop();
  // The controller's own line is expected last, so once it is there the snapshot taken next holds
  // the instances' lines too.
  EXPECT_TRUE(logs_.WaitFor("PTP/Controller W Shutting down..."));
  const auto lines = logs_.Lines();
  std::vector<std::string> order;
  for (const auto& l : lines) {
    if (l.find("Client stopped") != std::string::npos || l.find("Shutting down") != std::string::npos) {
      order.push_back(l);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"PTP/Client/0 I Client stopped", "PTP/Client/1 I Client stopped",
                                             "PTP/Controller W Shutting down..."}));
  // These endings are waited for one by one, as the test fixes no order among them.
  EXPECT_TRUE(logs_.WaitFor("PTP/Client/0 I Client exiting: 999"));
  EXPECT_TRUE(logs_.WaitFor("PTP/UDPSocket/Event I UDPSocket loop existing"));
  EXPECT_TRUE(logs_.WaitFor("PTP/UDPSocket/General I UDPSocket loop existing"));
}

// Calls dispatchMessage() directly on the test's thread, so a full inbox that blocked its caller
// would stall the loop and domain 1 would never get its Sync.
TEST_F(ControllerTest, ABusyInstanceHoldsUpNoOther) {
  sources_ = {PTPSource(0), PTPSource(1)};
  Make();
  controller_->Start();
  MessageData data;
  data.DataBuffer.Data = Bytes(kSync, 0);
  data.SourceIPAddr = UdpAddress{IPAddress::V4(10, 0, 0, 1), 319, {}};
  // Far more than an inbox holds, handed over without waiting: what does
  // not fit is dropped, and the other domain's datagram still goes through.
  for (std::size_t i = 0; i < 20 * kInboxCapacity; ++i) controller_->dispatchMessage(data);
  data.DataBuffer.Data = Bytes(kSync, 1);
  controller_->dispatchMessage(data);
  EXPECT_TRUE(Eventually([&] { return ClientFor(1)->Stats().Entry().Packets.Sync.In == 1; }));
  // How many got through depends on how fast the instance empties its inbox, so only an upper
  // bound is checked.
  EXPECT_LE(ClientFor(0)->Stats().Entry().Packets.Sync.In, static_cast<std::int64_t>(20 * kInboxCapacity));
}

// One thread is held inside the making of the domain 1 instance. Meanwhile a second configuration
// of the same source must return and a Sync for domain 0 must be routed, both before the gate
// opens.
TEST_F(ControllerTest, MakingAnInstanceHoldsUpNeitherRoutingNorASecondConfigurationOfIt) {
  GatedInterfaces gated(interfaces_);
  interfaces_override_ = &gated;
  // eth0 has a pair of its own, so a source on it looks its index up.
  sources_ = {PTPSource(0), PTPSource(2, {}, "eth0")};
  Make();
  controller_->Start();
  auto first = ClientFor(0);
  ASSERT_TRUE(first);
  // Closed only now, so the listings made during startup are not held.
  gated.Close();
  const auto source = PTPSource(1, {}, "eth0");
  auto slow = std::async(std::launch::async, [&] { controller_->ConfigureTimeSource(source); });
  ASSERT_TRUE(gated.WaitForWaiter());  // in the middle of making the instance
  auto again = std::async(std::launch::async, [&] { controller_->ConfigureTimeSource(source); });
  // The outcome is kept and checked after Open(). Leaving the test early would block in the
  // destructors of the futures, which wait for their threads while the gate still holds one.
  const bool again_returned = again.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  Send(kSync, 0, IPAddress::V4(10, 0, 0, 1));
  // The in-memory network hands a unicast to every socket of the port,
  // eth0's pair too: the Sync may come twice.
  const bool routed = Eventually([&] { return first->Stats().Entry().Packets.Sync.In >= 1; });
  gated.Open();
  slow.get();
  again.get();
  EXPECT_TRUE(again_returned);
  EXPECT_TRUE(routed);
  // Domains 0, 2 and 1: configuring domain 1 twice made one instance.
  EXPECT_EQ(controller_->Clients().size(), 3u);
  EXPECT_TRUE(controller_->FindClient(MakeContextKey("eth0", 1, std::nullopt)));
}

}  // namespace
}  // namespace velkarin::ptp

namespace velkarin::ptp {
namespace {

// Interface-bound socket pairs: which pair a source runs on, and how a
// datagram of a pair or of the global sockets is routed.
class ControllerInterfacesTest : public ControllerTest {
 protected:
  static core::sources::TimeSourceConfiguration OnIface(std::uint8_t domain, std::string iface,
                                                        std::string strategy = "") {
    auto s = PTPSource(domain, {}, std::move(iface));
    s.ExternalClockConfig.delay_strategy = std::move(strategy);
    return s;
  }
  // An empty iface finds the instance that runs on the global sockets.
  std::shared_ptr<Client> On(const std::string& iface, std::uint8_t domain) const {
    return controller_->FindClient(MakeContextKey(iface, domain, std::nullopt));
  }
  // Names of the interfaces that have a socket pair. Checks along the way that each pair is bound
  // to the two PTP ports.
  std::vector<std::string> PairNames() const {
    std::vector<std::string> names;
    for (const auto& [name, sockets] : controller_->InterfaceSockets()) {
      EXPECT_EQ(sockets.Event->Port(), kEventPort);
      EXPECT_EQ(sockets.General->Port(), kGeneralPort);
      names.push_back(name);
    }
    return names;
  }
};

// Two sources name eth0 and share one pair. nosuch0 does not exist, so its source is logged as an
// error and runs on the global pair, like the source that names no interface.
TEST_F(ControllerInterfacesTest, ASourceRunsOnItsInterfacesPairOrWithoutOneOnTheGlobalPair) {
  sources_ = {OnIface(0, "eth0"), OnIface(1, "eth0", "p2p"), OnIface(2, "nosuch0"), PTPSource(3)};
  Make();
  controller_->Start();

  EXPECT_EQ(PairNames(), std::vector<std::string>{"eth0"});
  EXPECT_EQ(logs_.Count("PTP/Controller E Couldn't find raw socket interface nosuch0: "
                        "route ip+net: no such network interface"),
            1u);
  // The global sockets do not join the peer-delay group here; eth0's pair
  // does, for its second source.
  for (const char* socket : {"Event", "General"}) {
    EXPECT_EQ(logs_.Count(std::string("PTP/UDPSocket/") + socket +
                          " I Successfully joined peer delay multicast group 224.0.0.107"),
              1u);
  }
  const PTPSockets eth0 = controller_->SocketsFor("eth0");
  EXPECT_NE(eth0.Event, controller_->GlobalSockets().Event);
  EXPECT_EQ(controller_->SocketsFor("nosuch0").Event, controller_->GlobalSockets().Event);
  for (std::uint8_t domain : {0, 1}) {
    ASSERT_TRUE(On("eth0", domain)) << int(domain);
    // The index of eth0, where an instance on the global sockets has 999.
    EXPECT_EQ(On("eth0", domain)->LocalPortId().PortNumber, 2);
  }
  // Without a pair of its own the source is one of no interface, reached
  // by the global sockets' datagrams.
  EXPECT_FALSE(On("nosuch0", 2));
  ASSERT_TRUE(On("", 2));
  EXPECT_EQ(On("", 2)->LocalPortId().PortNumber, 999);
  EXPECT_TRUE(On("", 3));
}

// The first two cases go to eth0's instance. The third finds no domain 1 there and falls back to
// the instance without an interface. The next two reach domain 0's general instance, the unicast
// even though it came in on eth0. The last two are dropped, which gives 2, 2 and 1.
TEST_F(ControllerInterfacesTest, DatagramsReachTheSourceOfTheirInterfaceAndAreDeliveredOnce) {
  sources_ = {OnIface(0, "eth0"), PTPSource(0), PTPSource(1)};
  Make();
  controller_->Start();
  auto on_eth0 = On("eth0", 0), anywhere = On("", 0), domain1 = On("", 1);
  ASSERT_TRUE(on_eth0 && anywhere && domain1);
  const IPAddress peer = IPAddress::V4(10, 0, 0, 1);
  const IPAddress self = kHost;
  const struct Case {
    const char* name;
    bool pair;             // from eth0's pair, else from the global sockets
    std::uint32_t came_in;  // the interface's index
    IPAddress to;
    std::uint8_t domain;
  } cases[] = {
      {"pair unicast", true, 2, self, 0},
      {"pair multicast", true, 2, kPTPMulticastGroup, 0},
      {"pair, domain of no eth0 source", true, 2, kPTPMulticastGroup, 1},
      {"global unicast", false, 2, self, 0},
      {"global multicast of another interface", false, 5, kPTPMulticastGroup, 0},
      // The pair delivered these already.
      {"global multicast of eth0", false, 2, kPTPMulticastGroup, 0},
      {"global multicast of eth0, domain 1", false, 2, kPTPMulticastGroup, 1},
  };
  for (const Case& c : cases) {
    MessageData data;
    data.DataBuffer.Data = Bytes(kSync, c.domain);
    data.DataBuffer.BytesRead = data.DataBuffer.Data.size();
    data.SourceIPAddr = UdpAddress{peer, kEventPort, {}};
    data.Port = kEventPort;
    data.IPv4Header = IPHeader{peer, c.to};
    data.CMsgData.IfIndex = c.came_in;
    // These two fields mark a datagram as read from an interface's pair. Left unset, it counts as
    // one from the global sockets, whatever its index.
    if (c.pair) {
      data.CMsgData.Ifname = "eth0";
      data.CMsgData.IfaceSpecificSocket = true;
    }
    controller_->dispatchMessage(std::move(data));
  }
  const auto syncs = [](const std::shared_ptr<Client>& c) { return c->Stats().Entry().Packets.Sync.In; };
  // Waits with "at least", so that a duplicate fails the exact counts below, which print the
  // number, instead of running into the timeout.
  EXPECT_TRUE(Eventually([&] { return syncs(on_eth0) >= 2 && syncs(anywhere) >= 2 && syncs(domain1) >= 1; }));
  EXPECT_EQ(syncs(on_eth0), 2);
  EXPECT_EQ(syncs(anywhere), 2);
  EXPECT_EQ(syncs(domain1), 1);
}

// No sources are configured, so a pair found here was made for the mesh interface alone. An
// unknown and an empty name fail with different errors.
TEST_F(ControllerInterfacesTest, TheMeshInterfaceGetsAPairOrItsError) {
  const struct {
    std::string iface;
    std::vector<std::string> pairs;
    std::string error;  // empty: none
  } cases[] = {{"eth0", {"eth0"}, ""},
               {"nosuch0", {}, "route ip+net: no such network interface"},
               {"", {}, "route ip+net: invalid network interface name"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iface);
    controller_.reset();
    // A capture for each case, begun after the previous controller is gone, so no count carries
    // over.
    testing::LogCapture logs;
    config_.clock_sync.tessarin.enable = true;
    config_.clock_sync.tessarin.interface = c.iface;
    Make();
    controller_->Start();
    EXPECT_EQ(PairNames(), c.pairs);
    std::size_t errors = 0;
    // Counts the lines that begin with this text, whatever error follows. A case expecting no
    // error is thus checked against any such error, not just a known one.
    for (const auto& line : logs.Lines()) errors += line.rfind("PTP/Controller E Unable to create PTP sockets", 0) == 0;
    EXPECT_EQ(errors, c.error.empty() ? 0u : 1u);
    if (!c.error.empty()) {
      EXPECT_EQ(logs.Count("PTP/Controller E Unable to create PTP sockets for Tessarin: " + c.error), 1u);
    }
  }
}

}  // namespace
}  // namespace velkarin::ptp
