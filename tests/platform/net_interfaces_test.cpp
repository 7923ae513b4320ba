// Interface records built from the system's address chain, look-up by name,
// and the host's own loopback.
#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <deque>
#include <string>

namespace velkarin::platform {
namespace {

// An address chain as getifaddrs hands it out, built in memory.
class Chain {
 public:
  void Link(const char* name, unsigned flags, std::vector<std::uint8_t> mac) {
    auto& ll = links_.emplace_back();
    ll.sll_family = AF_PACKET;
    ll.sll_halen = static_cast<unsigned char>(mac.size());
    std::copy(mac.begin(), mac.end(), ll.sll_addr);
    Push(name, flags, reinterpret_cast<sockaddr*>(&ll), nullptr);
  }
  void V4(const char* name, unsigned flags, const char* ip, const char* mask) {
    auto& a = v4_.emplace_back();
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    auto& m = v4_.emplace_back();
    m.sin_family = AF_INET;
    inet_pton(AF_INET, mask, &m.sin_addr);
    Push(name, flags, reinterpret_cast<sockaddr*>(&a), reinterpret_cast<sockaddr*>(&m));
  }
  void V6(const char* name, unsigned flags, const char* ip, const char* mask) {
    auto& a = v6_.emplace_back();
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    auto& m = v6_.emplace_back();
    m.sin6_family = AF_INET6;
    inet_pton(AF_INET6, mask, &m.sin6_addr);
    Push(name, flags, reinterpret_cast<sockaddr*>(&a), reinterpret_cast<sockaddr*>(&m));
  }
  void NoAddress(const char* name, unsigned flags) { Push(name, flags, nullptr, nullptr); }
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

 private:
  void Push(const char* name, unsigned flags, sockaddr* addr, sockaddr* mask) {
    auto& e = entries_.emplace_back();
    e.ifa_name = const_cast<char*>(name);
    e.ifa_flags = flags;
    e.ifa_addr = addr;
    e.ifa_netmask = mask;
    if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &e;
  }
  std::deque<ifaddrs> entries_;
  std::deque<sockaddr_ll> links_;
  std::deque<sockaddr_in> v4_;
  std::deque<sockaddr_in6> v6_;
};

TEST(BuildInterfacesTest, GathersEveryEntryOfANameIntoOneRecordOrderedByIndex) {
  Chain chain;
  chain.Link("eth0", IFF_UP, {0x02, 0x42, 0xac, 0x11, 0x00, 0x02});
  chain.Link("lo", IFF_UP, {0, 0, 0, 0, 0, 0});
  chain.NoAddress("down0", 0);
  chain.V4("eth0", IFF_UP, "192.0.2.10", "255.255.255.0");
  chain.V4("eth0", IFF_UP, "198.51.100.7", "255.255.255.255");
  chain.V6("eth0", IFF_UP, "fe80::42:acff:fe11:2", "ffff:ffff:ffff:ffff::");
  chain.V4("lo", IFF_UP, "127.0.0.1", "255.0.0.0");
  chain.V4("ghost", IFF_UP, "10.9.9.9", "255.0.0.0");  // not among the names: ignored

  const auto got = BuildInterfaces({{"eth0", 7}, {"lo", 1}, {"down0", 3}, {"quiet", 4}}, chain.head());

  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "lo");
  EXPECT_EQ(got[0].index, 1);
  EXPECT_TRUE(got[0].up);
  EXPECT_EQ(got[0].addresses, (std::vector<InterfaceAddress>{{{127, 0, 0, 1}, 8}}));

  EXPECT_EQ(got[1].name, "down0");
  EXPECT_FALSE(got[1].up);
  EXPECT_TRUE(got[1].addresses.empty());
  EXPECT_TRUE(got[1].hardware_address.empty());

  // A name the system lists without any entry in the chain is still an
  // interface, with nothing known about it.
  EXPECT_EQ(got[2], (NetInterface{.name = "quiet", .index = 4}));

  const NetInterface& eth0 = got[3];
  EXPECT_EQ(eth0.index, 7);
  EXPECT_TRUE(eth0.up);
  EXPECT_EQ(eth0.hardware_address, (std::vector<std::uint8_t>{0x02, 0x42, 0xac, 0x11, 0x00, 0x02}));
  ASSERT_EQ(eth0.addresses.size(), 3u);
  EXPECT_EQ(eth0.addresses[0], (InterfaceAddress{{192, 0, 2, 10}, 24}));
  EXPECT_EQ(eth0.addresses[1], (InterfaceAddress{{198, 51, 100, 7}, 32}));
  EXPECT_EQ(eth0.addresses[2].ip.size(), 16u);
  EXPECT_EQ(eth0.addresses[2].prefix_length, 64);
}

TEST(BuildInterfacesTest, AnEmptyChainGivesBareRecords) {
  const auto got = BuildInterfaces({{"a", 2}, {"b", 1}}, nullptr);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "b");
  EXPECT_EQ(got[1].name, "a");
}

TEST(FakeNetInterfacesTest, LooksUpByExactNameAndReportsFailures) {
  FakeNetInterfaces fake({{.name = "eth1", .index = 3, .up = true}, {.name = "eth0", .index = 2}});
  struct Case {
    std::string name;
    std::string error;  // empty: found
  };
  const Case cases[] = {
      {"eth0", ""},
      {"eth1", ""},
      {"ETH0", std::string(kNoSuchInterface)},
      {"eth", std::string(kNoSuchInterface)},
      {"", std::string(kInvalidInterfaceName)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fake.ByName(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->name, c.name);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
  const auto list = fake.List();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0].name, "eth0") << "listed by index";

  fake.FailWith("route ip+net: out of memory");
  EXPECT_EQ(fake.ByName("eth0").error(), "route ip+net: out of memory");
}

TEST(SystemNetInterfacesTest, TheLoopbackIsListedUpWithItsAddress) {
  const auto lo = HostNetInterfaces().ByName("lo");
  ASSERT_TRUE(lo.ok()) << lo.error();
  EXPECT_EQ(lo->index, static_cast<int>(if_nametoindex("lo")));
  EXPECT_TRUE(lo->up);
  const InterfaceAddress loopback{{127, 0, 0, 1}, 8};
  EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), loopback), lo->addresses.end());

  const auto missing = HostNetInterfaces().ByName("velk-none0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kNoSuchInterface);
}

}  // namespace
}  // namespace velkarin::platform
