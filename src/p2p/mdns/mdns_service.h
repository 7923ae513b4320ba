#pragma once
// Discovery of the peers of a service on the local network by multicast
// DNS (224.0.0.251, port 5353), as the libp2p peers do it: the service
// queries for its name at start and every query interval, answers every
// query for its name with the node's addresses (mdns_records.h), and tells
// its notifier of each peer an answer announces.
//
// It runs on the given interface, or else on every interface that is up
// and has an IPv4 address other than loopback. Its socket shares the port
// with the other responders of the host. One task reads the socket and
// handles each datagram (answering a query, or telling the notifier); a
// second one sends the queries. Outside input is bounded: datagrams of at
// most 9000 bytes, read by the DNS reader's rules; anything else is
// dropped.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "base/time_base.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/host/host.h"
#include "platform/net_interfaces.h"
#include "platform/udp_socket.h"

namespace velkarin::p2p::mdns {

struct MdnsOptions {
  std::string interface{};  // empty: every multicast-capable IPv4 interface
  std::string service = "velkarin";  // its DNS name is <service>.local
  base::Duration query_interval = 10 * base::kSecond;
};

// The node's listen addresses (Host::ListenAddresses), asked on the reading
// task for each answer.
using ListenAddresses = std::function<std::vector<Multiaddr>()>;

// Told of each peer an answer announces, every time one does, on the
// reading task. It may wait (a hand-off to a consumer) as long as it ends
// its wait when `stop` fires, which Stop fires and then waits for.
using PeerFound = std::function<void(const PeerInfo& peer, std::stop_token stop)>;

// What the service runs on; the host's by default.
struct MdnsEnvironment {
  platform::UdpNetwork* network = &platform::HostUdpNetwork();
  const platform::NetInterfaces* interfaces = &platform::HostNetInterfaces();
  base::TimeBase* time = &base::RealTimeBase();
};

class MdnsService {
 public:
  MdnsService(PeerId self, ListenAddresses listen_addresses, MdnsOptions options, PeerFound notifier,
              MdnsEnvironment environment = {});
  ~MdnsService();
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  // Binds the socket, joins the group on the interfaces and starts the
  // tasks. Fails for an unknown interface, a host without a usable one,
  // a socket that cannot be bound or joined, or a second Start.
  base::Status Start();
  // Ends both tasks and closes the socket; Start may follow.
  void Stop();

  // The label of this node's records, random for each service.
  const std::string& PeerName() const { return peer_name_; }

 private:
  struct Joined {
    std::string name;
    int index = 0;
  };

  base::Result<std::vector<platform::NetInterface>> ChooseInterfaces() const;
  base::Status Open(const std::vector<platform::NetInterface>& chosen);
  void ReadLoop(std::stop_token stop);
  void QueryLoop(std::stop_token stop);
  void Handle(std::span<const std::uint8_t> datagram, int interface_index, std::stop_token stop);
  void Answer(int interface_index);
  std::vector<platform::IPAddress> AddressesOf(int interface_index) const;
  // Sends to the group on the interface, or on each joined one for 0.
  void SendToGroup(std::span<const std::uint8_t> message, int interface_index);
  bool Ours(int interface_index) const;

  const PeerId self_;
  const ListenAddresses listen_addresses_;
  const MdnsOptions options_;
  const std::string service_name_;
  const std::string peer_name_;
  const PeerFound notifier_;
  const MdnsEnvironment environment_;

  std::mutex run_mu_;  // Start and Stop
  std::unique_ptr<platform::UdpSocket> socket_;
  std::vector<Joined> joined_;
  // The reading task's own buffers, so that a read allocates nothing.
  std::array<std::uint8_t, platform::kMaxJumboDatagram> datagram_{};
  std::array<std::uint8_t, 256> control_{};
  std::jthread reader_;
  std::jthread querier_;
};

}  // namespace velkarin::p2p::mdns
