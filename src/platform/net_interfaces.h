#pragma once
// The host's network interfaces: name, index, hardware address, addresses
// and whether the interface is up. Components take a NetInterfaces so tests
// can hand them a fixed set (FakeNetInterfaces) instead of the host's.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

struct ifaddrs;

namespace velkarin::platform {

// One address of an interface: 4 bytes (IPv4) or 16 bytes (IPv6), and the
// length of its network prefix in bits.
struct InterfaceAddress {
  std::vector<std::uint8_t> ip{};
  int prefix_length = 0;
  bool operator==(const InterfaceAddress&) const = default;
};

struct NetInterface {
  std::string name{};
  int index = 0;
  std::vector<std::uint8_t> hardware_address{};  // empty when the link has none
  std::vector<InterfaceAddress> addresses{};     // in the order the system lists them
  bool up = false;
  bool operator==(const NetInterface&) const = default;
};

// The error texts of a failed look-up.
inline constexpr std::string_view kNoSuchInterface = "route ip+net: no such network interface";
inline constexpr std::string_view kInvalidInterfaceName = "route ip+net: invalid network interface name";

class NetInterfaces {
 public:
  virtual ~NetInterfaces() = default;
  // Every interface, ordered by index.
  virtual base::Result<std::vector<NetInterface>> List() const = 0;
  // The interface of that exact name; kInvalidInterfaceName for an empty
  // name, kNoSuchInterface when there is none.
  base::Result<NetInterface> ByName(std::string_view name) const;
};

// The host's interfaces, read afresh at every call (getifaddrs and
// if_nameindex).
class SystemNetInterfaces final : public NetInterfaces {
 public:
  base::Result<std::vector<NetInterface>> List() const override;
};

// The process's system interfaces, made once and never destroyed.
const NetInterfaces& HostNetInterfaces();

// A fixed set of interfaces, or a listing that fails with the given text.
class FakeNetInterfaces final : public NetInterfaces {
 public:
  explicit FakeNetInterfaces(std::vector<NetInterface> interfaces = {}) : interfaces_(std::move(interfaces)) {}
  void Add(NetInterface interface) { interfaces_.push_back(std::move(interface)); }
  void FailWith(std::string error) { error_ = std::move(error); }
  base::Result<std::vector<NetInterface>> List() const override;

 private:
  std::vector<NetInterface> interfaces_;
  std::string error_;
};

// Builds the interface records from the names and indexes the system lists
// and its address chain: AF_PACKET entries give the hardware address,
// AF_INET and AF_INET6 entries an address with the prefix of their netmask,
// any entry the up flag. Entries for names not listed are ignored. Ordered
// by index.
struct NameIndex {
  std::string name{};
  int index = 0;
};
std::vector<NetInterface> BuildInterfaces(const std::vector<NameIndex>& names, const ::ifaddrs* chain);

}  // namespace velkarin::platform
