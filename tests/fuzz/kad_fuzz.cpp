// The DHT's server against a peer that sends anything on a stream: frames
// are read and each request is handled and answered in turn until the
// input ends or a frame is refused. The table and the stores start the
// same for every input: a few peers, one of them with a loopback address
// among its own, so answers are built with peers in them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/virtual_time_base.h"
#include "fuzz_input.h"
#include "p2p/codec/cid.h"
#include "p2p/host/peer_store.h"
#include "p2p/kad/server.h"

using namespace velkarin;
using namespace velkarin::p2p;

namespace {

// A sha2-256 peer ID of 32 bytes of fill.
PeerId FixedPeer(std::uint8_t fill) {
  Bytes bytes = {0x12, 0x20};
  bytes.resize(34, fill);
  return PeerId::FromBytes(bytes).value();
}

// The stream the peer wrote the input on and then ended; what the server
// writes back goes nowhere.
class InputStream final : public Stream {
 public:
  InputStream(ByteView input, PeerId remote) : input_(input), remote_(std::move(remote)) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token) override {
    if (closed_) return base::MakeError("stream closed");
    const std::size_t n = std::min(buffer.size(), input_.size());
    std::copy_n(input_.begin(), n, buffer.begin());
    input_ = input_.subspan(n);
    return n;
  }
  base::Status Write(std::span<const std::uint8_t>, std::stop_token) override {
    if (closed_) return base::MakeError("stream closed");
    return {};
  }
  void CloseWrite() override {}
  void Close() override { closed_ = true; }
  void Reset() override { closed_ = true; }
  void SetReadDeadline(StreamDeadline) override {}
  void SetWriteDeadline(StreamDeadline) override {}
  const PeerId& RemotePeer() const override { return remote_; }
  const std::string& Protocol() const override { return kad::kKadProtocol; }
  Multiaddr RemoteAddress() const override { return {}; }
  platform::IPAddress RemoteIp() const override { return {}; }

 private:
  ByteView input_;
  PeerId remote_;
  bool closed_ = false;
};

Multiaddr Address(const char* text) { return Multiaddr::FromText(text).value(); }

}  // namespace

// The sender is FixedPeer(0x11), the server FixedPeer(0x01), the table
// holds FixedPeer(0x21) to FixedPeer(0x24), and FixedPeer(0x21) provides
// the CID of "velkarin".
VELKARIN_FUZZ_TARGET(kad) {
  static base::VirtualTimeBase time;
  const PeerId self = FixedPeer(0x01);
  BasicPeerStore peers(time);
  kad::RoutingTable table(self, kad::kBucketSize);
  kad::ProviderStore providers(time);
  for (std::uint8_t fill = 0x21; fill <= 0x24; ++fill) {
    const std::array<Multiaddr, 2> addresses = {Address("/ip4/10.0.0.9/tcp/4001"), Address("/ip4/127.0.0.1/tcp/4001")};
    peers.AddAddresses(FixedPeer(fill), addresses, kPermanentAddressTtl);
    table.Add(FixedPeer(fill));
  }
  providers.Add(Cid::OfText("velkarin").hash().Encode(), {FixedPeer(0x21), {}});
  kad::Server server(self, [] { return std::vector{Address("/ip4/10.0.0.1/tcp/4001")}; }, peers, table, providers);
  InputStream stream(ByteView(data, size), FixedPeer(0x11));
  server.Serve(stream, {});
  return 0;
}
