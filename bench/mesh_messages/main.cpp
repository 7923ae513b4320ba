// Set-up message cost of the mesh node, beside the js-libp2p peer of the
// interop tests (tests/interop) doing the same in the same run: per second,
//   - sign and encode: a REQUEST_KEEPALIVE built with a fresh header,
//     signed with the node key (secp256k1) and encoded with its signature,
//   - decode and authenticate: that message's bytes decoded and checked as
//     a receiver does (key decoded, peer ID derived and compared, the
//     message encoded again without its signature, the signature verified).
// The last line gives the C++/js ratios (above 1: ours is faster). Needs
// node with tests/interop/node_modules (npm ci there).
//
//   bench_mesh_messages [messages per run, default 5000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <string>

#include "mesh/node.h"
#include "mesh/setup_messages.h"
#include "p2p/host/tcp_host.h"
#include "support/js_peer.h"

using namespace velkarin;
using integration::JsPeer;
using nlohmann::json;

namespace {

constexpr std::uint16_t kPort = 1001;
constexpr auto kLongCall = std::chrono::minutes(10);

tessarin::UpstreamQuality Quality() {
  tessarin::UpstreamQuality quality;
  quality.set_rootdistance(1.5f);
  auto* capability = quality.add_capabilities();
  capability->set_capabilitytype("utcsource");
  capability->set_parameters("direct");
  return quality;
}

std::string SignedKeepalive(const mesh::Node& node, const tessarin::UpstreamQuality& quality) {
  auto message = mesh::RequestKeepaliveMessage(node.NewMessageData("", false), kPort, quality);
  message.mutable_messagedata()->set_sign(*node.signProtoMessage(message));
  return message.SerializeAsString();
}

struct Rates {
  double sign = 0;
  double verify = 0;
};

template <class F>
double PerSecond(int count, F&& round) {
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) round();
  return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

Rates Ours(int count) {
  auto host = p2p::TcpHost::Create({.identity = std::move(*p2p::PrivateKey::Generate(p2p::KeyType::kSecp256k1))});
  if (!host.ok()) {
    std::fprintf(stderr, "host: %s\n", host.error().c_str());
    std::exit(1);
  }
  mesh::Node node(**host);
  const auto quality = Quality();
  std::string bytes;
  Rates rates;
  rates.sign = PerSecond(count, [&] { bytes = SignedKeepalive(node, quality); });
  int genuine = 0;
  rates.verify = PerSecond(count, [&] {
    tessarin::PTPSetupPeerMessage message;
    if (message.ParseFromString(bytes) && mesh::Authenticate(node, message, (*host)->Id())) ++genuine;
  });
  (*host)->Close();
  if (genuine != count) {
    std::fprintf(stderr, "only %d of %d messages authenticated\n", genuine, count);
    std::exit(1);
  }
  return rates;
}

Rates Theirs(int count) {
  JsPeer js;
  auto started = js.Call("start", {{"key", {{"type", "secp256k1"}}}});
  auto run = started.ok() ? js.Call("setupBench", {{"count", count}}, kLongCall) : started;
  if (!run.ok()) {
    std::fprintf(stderr, "js peer: %s\n", run.error().c_str());
    std::exit(1);
  }
  if ((*run)["genuine"] != count) {
    std::fprintf(stderr, "js authenticated %s of %d messages\n", (*run)["genuine"].dump().c_str(), count);
    std::exit(1);
  }
  return {count * 1000.0 / (*run)["signMs"].get<double>(), count * 1000.0 / (*run)["verifyMs"].get<double>()};
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (count < 1) {
    std::fprintf(stderr, "usage: bench_mesh_messages [messages per run]\n");
    return 2;
  }
  const Rates ours = Ours(count);
  const Rates theirs = Theirs(count);
  std::printf("%s\n", fmt::format("REQUEST_KEEPALIVE, {} messages a run, secp256k1 node keys", count).c_str());
  std::printf("%s\n", fmt::format("  sign and encode:         C++ {:10.0f}/s   js {:10.0f}/s", ours.sign, theirs.sign).c_str());
  std::printf("%s\n", fmt::format("  decode and authenticate: C++ {:10.0f}/s   js {:10.0f}/s", ours.verify, theirs.verify).c_str());
  std::printf("%s\n", fmt::format("ratio C++/js: sign and encode {:.2f}, decode and authenticate {:.2f}",
                                   ours.sign / theirs.sign, ours.verify / theirs.verify).c_str());
  std::printf("reproduce: bench_mesh_messages %d\n", count);
  return 0;
}
