#pragma once
// TCP endpoints as multiaddresses ("/ip4/…/tcp/…", "/ip6/…/tcp/…") and
// back.
#include <optional>

#include "p2p/codec/multiaddr.h"
#include "platform/tcp_socket.h"

namespace velkarin::p2p {

Multiaddr TcpMultiaddr(const platform::TcpAddress& address);
// The endpoint of an address that starts with ip4 or ip6 and then tcp
// (anything after, such as /p2p/…, is ignored); nullopt for any other.
std::optional<platform::TcpAddress> TcpEndpointOf(const Multiaddr& address);

}  // namespace velkarin::p2p
