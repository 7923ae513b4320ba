#include "platform/net_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace velkarin::platform {

namespace {

int PrefixLength(const std::uint8_t* mask, std::size_t size) {
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += std::popcount(static_cast<unsigned>(mask[i]));
  return bits;
}

// The address bytes of an IPv4 or IPv6 socket address; empty for others.
std::vector<std::uint8_t> AddressBytes(const sockaddr* address) {
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return {bytes, bytes + sizeof(in->sin_addr)};
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return {bytes, bytes + sizeof(in6->sin6_addr)};
  }
  return {};
}

void AddEntry(NetInterface& record, const ifaddrs& entry) {
  record.up = record.up || (entry.ifa_flags & IFF_UP) != 0;
  if (entry.ifa_addr == nullptr) return;
  if (entry.ifa_addr->sa_family == AF_PACKET) {
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry.ifa_addr);
    const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof(link->sll_addr));
    record.hardware_address.assign(link->sll_addr, link->sll_addr + length);
    return;
  }
  auto ip = AddressBytes(entry.ifa_addr);
  if (ip.empty()) return;
  const auto mask = AddressBytes(entry.ifa_netmask);
  const int prefix = mask.size() == ip.size() ? PrefixLength(mask.data(), mask.size()) : 0;
  record.addresses.push_back({std::move(ip), prefix});
}

base::Result<std::vector<NameIndex>> SystemNames() {
  std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> list(if_nameindex(), &if_freenameindex);
  if (!list) return base::MakeError(std::string("route ip+net: ") + std::strerror(errno));
  std::vector<NameIndex> names;
  for (const struct if_nameindex* entry = list.get(); entry->if_index != 0 || entry->if_name != nullptr; ++entry) {
    names.push_back({entry->if_name, static_cast<int>(entry->if_index)});
  }
  return names;
}

}  // namespace

base::Result<NetInterface> NetInterfaces::ByName(std::string_view name) const {
  if (name.empty()) return base::MakeError(std::string(kInvalidInterfaceName));
  auto all = List();
  if (!all) return base::MakeError(all.error());
  for (auto& record : *all) {
    if (record.name == name) return std::move(record);
  }
  return base::MakeError(std::string(kNoSuchInterface));
}

std::vector<NetInterface> BuildInterfaces(const std::vector<NameIndex>& names, const ::ifaddrs* chain) {
  std::map<std::string, NetInterface, std::less<>> by_name;
  for (const auto& n : names) {
    NetInterface record;
    record.name = n.name;
    record.index = n.index;
    by_name[n.name] = std::move(record);
  }
  for (const ifaddrs* entry = chain; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    auto it = by_name.find(std::string_view(entry->ifa_name));
    if (it != by_name.end()) AddEntry(it->second, *entry);
  }
  std::vector<NetInterface> out;
  out.reserve(by_name.size());
  for (auto& [name, record] : by_name) out.push_back(std::move(record));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return out;
}

base::Result<std::vector<NetInterface>> SystemNetInterfaces::List() const {
  auto names = SystemNames();
  if (!names) return base::MakeError(names.error());
  ifaddrs* chain = nullptr;
  if (getifaddrs(&chain) != 0) return base::MakeError(std::string("route ip+net: ") + std::strerror(errno));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(chain, &freeifaddrs);
  return BuildInterfaces(*names, chain);
}

const NetInterfaces& HostNetInterfaces() {
  static const SystemNetInterfaces* interfaces = new SystemNetInterfaces();
  return *interfaces;
}

base::Result<std::vector<NetInterface>> FakeNetInterfaces::List() const {
  if (!error_.empty()) return base::MakeError(error_);
  auto out = interfaces_;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return out;
}

}  // namespace velkarin::platform
