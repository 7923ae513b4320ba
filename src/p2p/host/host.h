#pragma once
// What the protocols above the transport (identify, ping, GossipSub, the
// DHT, mDNS, the mesh) see of a node: its identity, a peer store, the
// connections it holds and streams by protocol. The TCP host implements
// it over Noise and yamux; tests of those protocols use an in-memory one.
//
// Handlers and notifications run on the host's bounded pool, never on its
// I/O tasks, so they may block on their streams (with a deadline). They
// must not block forever: a pool thread held is a handler the next peer
// waits for.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/stream/byte_stream.h"
#include "platform/udp_socket.h"

namespace velkarin::p2p {

using StreamDeadline = std::chrono::steady_clock::time_point;
inline constexpr StreamDeadline kNoStreamDeadline = StreamDeadline::max();

// One negotiated stream to a peer. Read gives 0 at the peer's end of
// writing; Reset aborts both directions and the peer's calls fail with
// "stream reset". A call past its deadline fails with "i/o timeout" and
// the stream stays usable.
class Stream : public ByteStream {
 public:
  virtual void Reset() = 0;
  virtual void SetReadDeadline(StreamDeadline deadline) = 0;
  virtual void SetWriteDeadline(StreamDeadline deadline) = 0;
  void SetDeadline(StreamDeadline deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }
  virtual const PeerId& RemotePeer() const = 0;
  virtual const std::string& Protocol() const = 0;
  // The address of the connection the stream runs on ("/ip4/…/tcp/…").
  virtual Multiaddr RemoteAddress() const = 0;
  virtual platform::IPAddress RemoteIp() const = 0;
};

// Reads until the peer's end of writing. Error "message too large" when more
// than limit bytes come first.
base::Result<Bytes> ReadToEnd(Stream& stream, std::size_t limit, std::stop_token stop);

enum class Connectedness { kNotConnected = 0, kConnected = 1, kCanConnect = 2, kCannotConnect = 3 };

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addresses;
};

// A /p2p/<id> address, with or without a transport part before it.
base::Result<PeerInfo> PeerInfoFromMultiaddr(const Multiaddr& address);

// How long an address is kept in the peer store.
using AddressTtl = std::chrono::seconds;
inline constexpr AddressTtl kTempAddressTtl{120};           // heard in passing (mDNS, DHT answers)
inline constexpr AddressTtl kRecentlyConnectedTtl{600};     // after the connection ends
inline constexpr AddressTtl kPermanentAddressTtl{AddressTtl::max()};  // while connected, or configured

class PeerStore {
 public:
  virtual ~PeerStore() = default;
  // Adds or extends addresses; a longer time-to-live wins.
  virtual void AddAddresses(const PeerId& peer, std::span<const Multiaddr> addresses, AddressTtl ttl) = 0;
  // The addresses not yet expired.
  virtual std::vector<Multiaddr> Addresses(const PeerId& peer) const = 0;
  virtual std::vector<PeerId> Peers() const = 0;
  // Learnt from the peer's identify answer.
  virtual void SetProtocols(const PeerId& peer, std::vector<std::string> protocols) = 0;
  virtual std::vector<std::string> Protocols(const PeerId& peer) const = 0;
  virtual void SetPublicKey(const PeerId& peer, const PublicKey& key) = 0;
  virtual std::optional<PublicKey> GetPublicKey(const PeerId& peer) const = 0;
};

// Told of connections and of what identify learnt, on the host's pool.
class HostObserver {
 public:
  virtual ~HostObserver() = default;
  // The first connection to peer is up (before identify has answered).
  virtual void Connected(const PeerId& /*peer*/) {}
  // The last connection to peer has gone.
  virtual void Disconnected(const PeerId& /*peer*/) {}
  // The peer's protocols are known or have changed (identify, push).
  virtual void ProtocolsUpdated(const PeerId& /*peer*/) {}
};

using StreamHandler = std::function<void(std::unique_ptr<Stream>)>;

class Host {
 public:
  virtual ~Host() = default;

  virtual const PeerId& Id() const = 0;
  virtual const PrivateKey& Key() const = 0;
  // The addresses it listens on, with the port the system chose.
  virtual std::vector<Multiaddr> ListenAddresses() const = 0;
  virtual PeerStore& Peers() = 0;

  virtual Connectedness ConnectednessTo(const PeerId& peer) const = 0;
  virtual std::vector<PeerId> ConnectedPeers() const = 0;
  // Adds the addresses to the peer store and dials unless connected.
  virtual base::Status Connect(const PeerInfo& peer, std::stop_token stop) = 0;
  // Closes every connection to the peer.
  virtual void ClosePeer(const PeerId& peer) = 0;

  // A stream to the peer with the first of protocols it accepts, dialling
  // it first when not connected.
  virtual base::Result<std::unique_ptr<Stream>> NewStream(const PeerId& peer,
                                                          std::span<const std::string> protocols,
                                                          std::stop_token stop) = 0;
  base::Result<std::unique_ptr<Stream>> NewStream(const PeerId& peer, const std::string& protocol,
                                                  std::stop_token stop) {
    return NewStream(peer, std::span<const std::string>(&protocol, 1), stop);
  }
  // Inbound streams of the protocol go to handler from now on; the peers
  // connected are told of the change by an identify push.
  virtual void SetStreamHandler(const std::string& protocol, StreamHandler handler) = 0;
  virtual void RemoveStreamHandler(const std::string& protocol) = 0;
  // The protocols this host has handlers for.
  virtual std::vector<std::string> Protocols() const = 0;

  // The observer lives until RemoveObserver returns.
  virtual void AddObserver(HostObserver* observer) = 0;
  virtual void RemoveObserver(HostObserver* observer) = 0;

  // The connection manager keeps protected peers when it trims.
  virtual void Protect(const PeerId& peer, const std::string& tag) = 0;
  virtual bool Unprotect(const PeerId& peer, const std::string& tag) = 0;

  // Ends every connection and stream; later calls fail.
  virtual void Close() = 0;
};

}  // namespace velkarin::p2p
