#include "p2p/mdns/mdns_service.h"

#include <algorithm>
#include <utility>

#include "p2p/mdns/dns_message.h"
#include "p2p/mdns/mdns_records.h"

namespace velkarin::p2p::mdns {

namespace {

std::vector<platform::IPAddress> Ipv4Of(const platform::NetInterface& interface) {
  std::vector<platform::IPAddress> out;
  for (const auto& address : interface.addresses) {
    const auto ip = platform::IPAddress::FromBytes(address.ip);
    if (ip.IsV4() && !ip.IsLoopback()) out.push_back(ip);
  }
  return out;
}

}  // namespace

MdnsService::MdnsService(PeerId self, ListenAddresses listen_addresses, MdnsOptions options, PeerFound notifier,
                         MdnsEnvironment environment)
    : self_(std::move(self)),
      listen_addresses_(std::move(listen_addresses)),
      options_(std::move(options)),
      service_name_(options_.service + ".local"),
      peer_name_(RandomPeerName()),
      notifier_(std::move(notifier)),
      environment_(environment) {}

MdnsService::~MdnsService() { Stop(); }

base::Result<std::vector<platform::NetInterface>> MdnsService::ChooseInterfaces() const {
  if (!options_.interface.empty()) {
    auto one = environment_.interfaces->ByName(options_.interface);
    if (!one.ok()) return base::MakeError("mdns: " + one.error());
    return std::vector{std::move(*one)};
  }
  auto all = environment_.interfaces->List();
  if (!all.ok()) return base::MakeError("mdns: " + all.error());
  std::erase_if(*all, [](const platform::NetInterface& i) { return !i.up || Ipv4Of(i).empty(); });
  if (all->empty()) return base::MakeError("mdns: no interface with an IPv4 address is up");
  return all;
}

base::Status MdnsService::Open(const std::vector<platform::NetInterface>& chosen) {
  platform::UdpSocketOptions socket_options;
  socket_options.port = kMdnsPort;
  socket_options.reuse_address = true;
  socket_options.packet_info = true;
  socket_options.multicast_interface = options_.interface;
  auto bound = environment_.network->Bind(socket_options);
  if (!bound.ok()) return base::MakeError("mdns: " + bound.error());
  std::string failed;
  for (const auto& interface : chosen) {
    if (auto joined = (*bound)->JoinMulticastOn(MdnsGroup(), interface.name); !joined.ok()) {
      failed = interface.name + ": " + joined.error();
      continue;
    }
    joined_.push_back({interface.name, interface.index});
  }
  // With every interface, one that takes no multicast is passed over.
  if (joined_.empty() || (!options_.interface.empty() && !failed.empty())) {
    joined_.clear();
    return base::MakeError("mdns: joining the group on " + failed);
  }
  socket_ = std::move(*bound);
  return {};
}

base::Status MdnsService::Start() {
  std::lock_guard lock(run_mu_);
  if (socket_) return base::MakeError("mdns: already started");
  auto chosen = ChooseInterfaces();
  if (!chosen.ok()) return base::MakeError(chosen.error());
  if (auto opened = Open(*chosen); !opened.ok()) return opened;
  reader_ = std::jthread([this](std::stop_token stop) { ReadLoop(std::move(stop)); });
  querier_ = std::jthread([this](std::stop_token stop) { QueryLoop(std::move(stop)); });
  return {};
}

void MdnsService::Stop() {
  std::lock_guard lock(run_mu_);
  if (!socket_) return;
  reader_.request_stop();
  querier_.request_stop();
  socket_->Stop();
  reader_ = {};
  querier_ = {};
  socket_.reset();
  joined_.clear();
}

void MdnsService::ReadLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto got = socket_->Receive(datagram_, control_);
    if (!got.ok()) {
      if (socket_->Stopped()) return;
      continue;  // a datagram too long, or one the system failed to read
    }
    Handle(std::span(datagram_).first(got->size), got->interface_index, stop);
  }
}

void MdnsService::QueryLoop(std::stop_token stop) {
  auto query = WriteDnsMessage(ServiceQuery(service_name_));
  if (!query.ok()) return;
  do {
    SendToGroup(*query, 0);
  } while (environment_.time->SleepFor(options_.query_interval, stop));
}

bool MdnsService::Ours(int interface_index) const {
  return interface_index == 0 ||
         std::any_of(joined_.begin(), joined_.end(), [&](const Joined& j) { return j.index == interface_index; });
}

void MdnsService::Handle(std::span<const std::uint8_t> datagram, int interface_index, std::stop_token stop) {
  if (!Ours(interface_index)) return;
  const auto message = ParseDnsMessage(datagram);
  if (!message.ok()) return;
  if (AsksForService(*message, service_name_)) {
    Answer(interface_index);
    return;
  }
  for (const auto& peer : PeersFromResponse(*message, service_name_, peer_name_, self_)) {
    if (stop.stop_requested()) return;
    notifier_(peer, stop);
  }
}

std::vector<platform::IPAddress> MdnsService::AddressesOf(int interface_index) const {
  auto all = environment_.interfaces->List();
  if (!all.ok()) return {};
  std::vector<platform::IPAddress> out;
  for (const auto& interface : *all) {
    const bool wanted = interface_index != 0 ? interface.index == interface_index
                                             : std::any_of(joined_.begin(), joined_.end(),
                                                           [&](const Joined& j) { return j.index == interface.index; });
    if (!wanted) continue;
    const auto ips = Ipv4Of(interface);
    out.insert(out.end(), ips.begin(), ips.end());
  }
  return out;
}

void MdnsService::Answer(int interface_index) {
  const auto listen = listen_addresses_();
  Announcement announcement{service_name_, peer_name_, AnnouncedAddresses(listen, AddressesOf(interface_index), self_)};
  // A node with many addresses announces as many as fit in one message.
  while (!announcement.addresses.empty()) {
    if (auto bytes = WriteDnsMessage(ServiceResponse(announcement)); bytes.ok()) {
      SendToGroup(*bytes, interface_index);
      return;
    }
    announcement.addresses.pop_back();
  }
}

void MdnsService::SendToGroup(std::span<const std::uint8_t> message, int interface_index) {
  const platform::UdpAddress group{MdnsGroup(), kMdnsPort, {}};
  for (const auto& joined : joined_) {
    if (interface_index != 0 && joined.index != interface_index) continue;
    // A failed send (an interface gone down) is tried again at the next
    // query or answer.
    (void)socket_->SendTo(message, group, platform::SendFrom{{}, joined.index});
  }
}

}  // namespace velkarin::p2p::mdns
