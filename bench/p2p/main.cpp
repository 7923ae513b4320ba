// The networking stack against the js-libp2p node of the interop tests
// (tests/interop), on loopback, in one run: our hosts talking to our hosts
// (C++ -> C++), our hosts dialling js nodes (C++ -> js) and js nodes
// dialling js nodes (js -> js). For each pair it measures
//   - MB/s over one stream (one writer to a sink that answers with the
//     count it took, timed until that answer),
//   - set-up streams per second: open, 200 bytes, end, the 200 bytes read
//     back from an echo, close; one at a time and 16 at once,
//   - connection handshakes per second (TCP, multistream, Noise, yamux),
//     one after the other, each connection closed at once,
//   - gossip delivery time: one publisher with 10 subscribers connected to
//     it, the time from publishing until the last of the 10 has the
//     message (median and worst of the messages), on the host's wall clock.
// The js side times its own runs; a C++ -> js gossip time compares our
// clock before publishing with the js nodes' clock on arrival. The last
// line gives the C++/js ratios (C++ -> C++ over js -> js; above 1 is
// better for the rates, below 1 for the delivery time). Needs node with
// tests/interop/node_modules (npm ci there).
//
//   bench_p2p [MiB over one stream, default 256] [streams per run, default 2000]
//             [handshakes, default 300] [gossip messages, default 50]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/go_format.h"
#include "p2p/echo.h"
#include "p2p/gossipsub/gossipsub.h"
#include "p2p/host/tcp_host.h"
#include "support/js_peer.h"

using namespace velkarin;
using integration::JsPeer;
using nlohmann::json;

namespace {

const std::string kEcho = "/velkarin/echo/1.0.0";
const std::string kSink = "/velkarin/sink/1.0.0";
const std::string kTopic = "announcement";
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kSetupBytes = 200;
constexpr int kSubscribers = 10;
constexpr auto kLongCall = std::chrono::minutes(10);

struct Settings {
  std::size_t mib = 256;
  int streams = 2000;
  int handshakes = 300;
  int messages = 50;
};

// What one pair measured; a negative figure was not measured.
struct Figures {
  double mb_per_s = -1;
  double streams_1 = -1;   // per second, one at a time
  double streams_16 = -1;  // per second, 16 at once
  double handshakes = -1;  // per second
  double gossip_median_ms = -1;
  double gossip_worst_ms = -1;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_p2p: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(base::Result<T> result, const std::string& what) {
  if (!result.ok()) Fail(what + ": " + result.error());
  return std::move(*result);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes every byte and answers with their count in decimal once the
// writer has ended, as the js sink does.
void SinkStream(std::unique_ptr<p2p::Stream> stream) {
  std::vector<std::uint8_t> chunk(kChunk);
  std::size_t received = 0;
  for (;;) {
    const auto read = stream->Read(chunk, {});
    if (!read.ok() || *read == 0) break;
    received += *read;
  }
  const std::string count = std::to_string(received);
  (void)stream->Write(p2p::ViewOf(count), {});
  stream->CloseWrite();
}

std::unique_ptr<p2p::TcpHost> NewHost() {
  auto host = Must(p2p::TcpHost::Create({.identity = Must(p2p::PrivateKey::Generate(p2p::KeyType::kSecp256k1), "key"),
                                         .listen = {*p2p::Multiaddr::FromText("/ip4/127.0.0.1/tcp/0")}}),
                   "host");
  host->SetStreamHandler(kEcho, p2p::testing::EchoStream);
  host->SetStreamHandler(kSink, SinkStream);
  return host;
}

p2p::PeerInfo InfoOf(const p2p::TcpHost& host) { return {host.Id(), host.ListenAddresses()}; }

json StartJs(JsPeer& js, bool gossip) {
  return Must(js.Call("start", {{"listen", {"/ip4/127.0.0.1/tcp/0"}}, {"key", {{"type", "secp256k1"}}}, {"gossip", gossip}}),
              "js start");
}

p2p::PeerInfo InfoOf(const json& started) {
  const auto address = *p2p::Multiaddr::FromText(started.at("addrs").at(0).get<std::string>());
  return Must(p2p::PeerInfoFromMultiaddr(address), "js address");
}

// --- our host as the client -------------------------------------------------

double OurMbPerSecond(p2p::TcpHost& client, const p2p::PeerId& server, std::size_t bytes) {
  const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  const auto began = std::chrono::steady_clock::now();
  auto stream = Must(client.NewStream(server, kSink, {}), "sink stream");
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    const auto n = std::min(kChunk, bytes - sent);
    if (const auto w = stream->Write(std::span(chunk).first(n), {}); !w.ok()) Fail("sink write: " + w.error());
  }
  stream->CloseWrite();
  const auto answer = Must(p2p::ReadToEnd(*stream, 64, {}), "sink answer");
  const double elapsed = Seconds(std::chrono::steady_clock::now() - began);
  stream->Close();
  if (std::string(answer.begin(), answer.end()) != std::to_string(bytes)) Fail("the sink took another count");
  return static_cast<double>(bytes) / 1e6 / elapsed;
}

bool EchoOnce(p2p::TcpHost& client, const p2p::PeerId& server, const std::vector<std::uint8_t>& payload) {
  auto stream = client.NewStream(server, kEcho, {});
  if (!stream.ok()) return false;
  const bool written = (*stream)->Write(payload, {}).ok();
  (*stream)->CloseWrite();
  const auto back = p2p::ReadToEnd(**stream, payload.size() + 1, {});
  (*stream)->Close();
  return written && back.ok() && *back == payload;
}

double OurStreamsPerSecond(p2p::TcpHost& client, const p2p::PeerId& server, int count, int at_once) {
  const std::vector<std::uint8_t> payload(kSetupBytes, 0xa5);
  std::atomic<int> next{0}, failed{0};
  const auto began = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < at_once; ++w) {
      workers.emplace_back([&] {
        while (next.fetch_add(1) < count) {
          if (!EchoOnce(client, server, payload)) ++failed;
        }
      });
    }
  }
  const double elapsed = Seconds(std::chrono::steady_clock::now() - began);
  if (failed > 0) Fail(fmt::format("{} of {} echo streams failed", failed.load(), count));
  return count / elapsed;
}

double OurHandshakesPerSecond(p2p::TcpHost& client, const p2p::PeerInfo& server, int count) {
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (const auto c = client.Connect(server, {}); !c.ok()) Fail("connect: " + c.error());
    client.ClosePeer(server.id);
  }
  return count / Seconds(std::chrono::steady_clock::now() - began);
}

Figures OurClientFigures(p2p::TcpHost& client, const p2p::PeerInfo& server, const Settings& s) {
  Figures f;
  if (const auto c = client.Connect(server, {}); !c.ok()) Fail("connect: " + c.error());
  (void)OurMbPerSecond(client, server.id, 16 << 20);  // warm-up
  f.mb_per_s = OurMbPerSecond(client, server.id, s.mib << 20);
  f.streams_1 = OurStreamsPerSecond(client, server.id, s.streams, 1);
  f.streams_16 = OurStreamsPerSecond(client, server.id, s.streams, 16);
  client.ClosePeer(server.id);
  f.handshakes = OurHandshakesPerSecond(client, server, s.handshakes);
  return f;
}

// --- a js node as the client ------------------------------------------------

double JsElapsedSeconds(JsPeer& js, const std::string& command, const json& args) {
  json with_timeout = args;
  with_timeout["timeoutMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(kLongCall).count();
  const auto answer = Must(js.Call(command, with_timeout, kLongCall), "js " + command);
  if (answer.value("failed", 0) != 0) Fail("js " + command + ": " + answer.dump());
  return answer.at("elapsedMs").get<double>() / 1000;
}

Figures JsClientFigures(JsPeer& client, const json& server, const Settings& s) {
  Figures f;
  const std::string peer = server.at("peerId");
  Must(client.Call("dial", {{"addr", server.at("addrs").at(0)}}), "js dial");
  (void)JsElapsedSeconds(client, "sendBytes", {{"peer", peer}, {"size", 16 << 20}});
  const std::size_t bytes = s.mib << 20;
  f.mb_per_s = static_cast<double>(bytes) / 1e6 / JsElapsedSeconds(client, "sendBytes", {{"peer", peer}, {"size", bytes}});
  for (const auto& [at_once, figure] : {std::pair{1, &f.streams_1}, std::pair{16, &f.streams_16}}) {
    *figure = s.streams / JsElapsedSeconds(client, "echoRounds",
                                           {{"peer", peer}, {"count", s.streams}, {"concurrency", at_once}, {"size", kSetupBytes}});
  }
  Must(client.Call("hangup", {{"peer", peer}}), "js hangup");
  f.handshakes = s.handshakes / JsElapsedSeconds(client, "handshakes", {{"addr", server.at("addrs").at(0)}, {"count", s.handshakes}});
  return f;
}

// --- gossip to 10 subscribers -----------------------------------------------

// The median and the worst of the delivery times.
void Summarise(std::vector<double> times_ms, Figures& f) {
  if (times_ms.empty()) return;
  std::sort(times_ms.begin(), times_ms.end());
  f.gossip_median_ms = times_ms[times_ms.size() / 2];
  f.gossip_worst_ms = times_ms.back();
}

void WaitUntil(const std::function<bool()>& done, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) Fail("timed out waiting until " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Our publisher, whatever its subscribers are.
struct OurPublisher {
  OurPublisher() : host(NewHost()), pubsub(*host, base::RealTimeBase()) {
    if (const auto s = pubsub.Start(); !s.ok()) Fail("gossipsub: " + s.error());
    topic = Must(pubsub.Join(kTopic), "join");
    sub = Must(topic->Subscribe(), "subscribe");
  }
  void WaitForSubscribers() {
    WaitUntil([&] { return pubsub.TopicPeers(kTopic).size() >= kSubscribers; }, "the publisher knows 10 subscribers");
  }
  std::unique_ptr<p2p::TcpHost> host;
  p2p::gossipsub::GossipSub pubsub;
  std::unique_ptr<p2p::gossipsub::Topic> topic;
  std::unique_ptr<p2p::gossipsub::Subscription> sub;
};

// Our subscribers, each reading on a thread of its own and noting when
// each message came.
class OurSubscribers {
 public:
  explicit OurSubscribers(const p2p::PeerInfo& publisher, int messages) : arrived_(kSubscribers, std::vector<double>(messages, -1)) {
    for (int i = 0; i < kSubscribers; ++i) {
      auto& node = nodes_.emplace_back(std::make_unique<Node>());
      node->host = NewHost();
      node->pubsub = std::make_unique<p2p::gossipsub::GossipSub>(*node->host, base::RealTimeBase());
      if (const auto s = node->pubsub->Start(); !s.ok()) Fail("gossipsub: " + s.error());
      node->topic = Must(node->pubsub->Join(kTopic), "join");
      node->sub = Must(node->topic->Subscribe(), "subscribe");
      if (const auto c = node->host->Connect(publisher, {}); !c.ok()) Fail("connect: " + c.error());
      node->reader = std::jthread([this, i, n = node.get()](std::stop_token stop) { Read(i, *n->sub, stop); });
    }
  }
  // When the last of them had message index, once all have it.
  double LastArrival(int index) {
    std::unique_lock lock(mu_);
    const bool all = arrived_cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::all_of(arrived_.begin(), arrived_.end(), [&](const auto& a) { return a[index] >= 0; });
    });
    if (!all) Fail(fmt::format("message {} did not reach every subscriber", index));
    double last = 0;
    for (const auto& a : arrived_) last = std::max(last, a[index]);
    return last;
  }

 private:
  struct Node {
    std::unique_ptr<p2p::TcpHost> host;
    std::unique_ptr<p2p::gossipsub::GossipSub> pubsub;
    std::unique_ptr<p2p::gossipsub::Topic> topic;
    std::unique_ptr<p2p::gossipsub::Subscription> sub;
    std::jthread reader;  // last: ends first
  };
  void Read(int i, p2p::gossipsub::Subscription& sub, std::stop_token stop) {
    while (auto m = sub.Next(stop)) {
      const double at = WallMs();
      const int index = std::atoi(std::string(m->data.begin(), m->data.end()).c_str());
      std::lock_guard lock(mu_);
      if (index >= 0 && index < static_cast<int>(arrived_[i].size())) arrived_[i][index] = at;
      arrived_cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable arrived_cv_;
  std::vector<std::vector<double>> arrived_;  // [subscriber][message]: wall ms
  std::vector<std::unique_ptr<Node>> nodes_;
};

// js subscribers, each a node of its own connected to the publisher.
std::vector<std::unique_ptr<JsPeer>> JsSubscribers(const json& publisher_addr) {
  std::vector<std::unique_ptr<JsPeer>> nodes;
  for (int i = 0; i < kSubscribers; ++i) {
    auto& js = *nodes.emplace_back(std::make_unique<JsPeer>());
    StartJs(js, true);
    Must(js.Call("subscribe", {{"topic", kTopic}}), "js subscribe");
    Must(js.Call("dial", {{"addr", publisher_addr}}), "js dial");
  }
  return nodes;
}

double JsLastArrival(std::vector<std::unique_ptr<JsPeer>>& nodes, int index) {
  const std::string hex = base::HexBytes(std::to_string(index));
  double last = 0;
  for (auto& js : nodes) {
    const auto e = js->WaitForEvent([&](const json& e) { return e.value("event", "") == "message" && e.value("data", "") == hex; },
                                    std::chrono::seconds(30));
    if (!e) Fail(fmt::format("message {} did not reach every js subscriber", index));
    last = std::max(last, e->at("receivedAt").get<double>());
  }
  return last;
}

// Publishes each message after the last has reached everyone.
template <class Publish, class LastArrival>
void GossipRounds(int messages, Publish publish, LastArrival last_arrival, Figures& f) {
  std::vector<double> times;
  for (int i = 0; i < messages; ++i) {
    const double sent = publish(std::to_string(i));
    times.push_back(last_arrival(i) - sent);
  }
  Summarise(std::move(times), f);
}

double OurPublish(OurPublisher& p, const std::string& data) {
  const double sent = WallMs();
  if (const auto s = p.topic->Publish(p2p::ViewOf(data)); !s.ok()) Fail("publish: " + s.error());
  return sent;
}

void OurGossipToOurs(const Settings& s, Figures& f) {
  OurPublisher publisher;
  OurSubscribers subscribers(InfoOf(*publisher.host), s.messages);
  publisher.WaitForSubscribers();
  GossipRounds(s.messages, [&](const std::string& d) { return OurPublish(publisher, d); },
               [&](int i) { return subscribers.LastArrival(i); }, f);
}

void OurGossipToJs(const Settings& s, Figures& f) {
  OurPublisher publisher;
  const std::string address = publisher.host->ListenAddresses().at(0).ToText() + "/p2p/" + publisher.host->Id().ToText();
  auto subscribers = JsSubscribers(address);
  publisher.WaitForSubscribers();
  GossipRounds(s.messages, [&](const std::string& d) { return OurPublish(publisher, d); },
               [&](int i) { return JsLastArrival(subscribers, i); }, f);
}

void JsGossipToJs(const Settings& s, Figures& f) {
  JsPeer publisher;
  const json started = StartJs(publisher, true);
  Must(publisher.Call("subscribe", {{"topic", kTopic}}), "js subscribe");
  auto subscribers = JsSubscribers(started.at("addrs").at(0));
  Must(publisher.CallUntil("subscribers", {{"topic", kTopic}},
                           [](const json& a) { return a.at("subscribers").size() >= kSubscribers; },
                           std::chrono::seconds(60)),
       "the js publisher knows 10 subscribers");
  auto publish = [&](const std::string& d) {
    const auto answer = Must(publisher.Call("publish", {{"topic", kTopic}, {"data", base::HexBytes(d)}}), "js publish");
    return answer.at("sentAt").get<double>();
  };
  GossipRounds(s.messages, publish, [&](int i) { return JsLastArrival(subscribers, i); }, f);
}

// --- the report ---------------------------------------------------------------

std::string Figure(double v, const char* format = "{:.1f}") { return v < 0 ? "-" : fmt::format(fmt::runtime(format), v); }

void PrintRow(const char* name, const Figures& f) {
  fmt::print("{:<10} {:>10} {:>12} {:>12} {:>13} {:>12} {:>12}\n", name, Figure(f.mb_per_s), Figure(f.streams_1, "{:.0f}"),
             Figure(f.streams_16, "{:.0f}"), Figure(f.handshakes, "{:.0f}"), Figure(f.gossip_median_ms, "{:.2f}"),
             Figure(f.gossip_worst_ms, "{:.2f}"));
}

std::string Ratio(double ours, double theirs) { return ours < 0 || theirs <= 0 ? "-" : fmt::format("{:.2f}", ours / theirs); }

Settings Parse(int argc, char** argv) {
  Settings s;
  if (argc > 1) s.mib = static_cast<std::size_t>(std::atol(argv[1]));
  if (argc > 2) s.streams = std::atoi(argv[2]);
  if (argc > 3) s.handshakes = std::atoi(argv[3]);
  if (argc > 4) s.messages = std::atoi(argv[4]);
  if (s.mib == 0 || s.streams <= 0 || s.handshakes <= 0 || s.messages <= 0) {
    std::fprintf(stderr, "usage: %s [MiB over one stream] [streams per run] [handshakes] [gossip messages]\n", argv[0]);
    std::exit(2);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = Parse(argc, argv);
  Figures cc, cj, jj;
  {
    auto client = NewHost();
    auto server = NewHost();
    cc = OurClientFigures(*client, InfoOf(*server), s);
  }
  {
    auto client = NewHost();
    JsPeer server;
    cj = OurClientFigures(*client, InfoOf(StartJs(server, false)), s);
  }
  {
    JsPeer client, server;
    StartJs(client, false);
    jj = JsClientFigures(client, StartJs(server, false), s);
  }
  OurGossipToOurs(s, cc);
  OurGossipToJs(s, cj);
  JsGossipToJs(s, jj);

  fmt::print("libp2p stack on loopback (secp256k1 keys, Noise, yamux): {} MiB over one stream, {} set-up streams of "
             "{} bytes per run, {} handshakes, {} gossip messages to {} subscribers\n",
             s.mib, s.streams, kSetupBytes, s.handshakes, s.messages, kSubscribers);
  fmt::print("{:<10} {:>10} {:>12} {:>12} {:>13} {:>12} {:>12}\n", "pair", "MB/s", "streams/s 1", "streams/s 16",
             "handshakes/s", "gossip ms p50", "gossip ms max");
  PrintRow("C++ -> C++", cc);
  PrintRow("C++ -> js", cj);
  PrintRow("js -> js", jj);
  fmt::print("reproduce: {} {} {} {} {}\n", argv[0], s.mib, s.streams, s.handshakes, s.messages);
  fmt::print("C++/js ratios (C++ -> C++ over js -> js): MB/s {}, streams/s 1 {}, streams/s 16 {}, handshakes/s {}, "
             "gossip p50 {}, gossip max {}\n",
             Ratio(cc.mb_per_s, jj.mb_per_s), Ratio(cc.streams_1, jj.streams_1), Ratio(cc.streams_16, jj.streams_16),
             Ratio(cc.handshakes, jj.handshakes), Ratio(cc.gossip_median_ms, jj.gossip_median_ms),
             Ratio(cc.gossip_worst_ms, jj.gossip_worst_ms));
  return 0;
}
