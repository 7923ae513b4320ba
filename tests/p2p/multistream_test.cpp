#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "p2p/multistream/multistream.h"
#include "p2p/stream/tcp_stream.h"
#include "platform/tcp_socket.h"

namespace velkarin::p2p {
namespace {

std::vector<std::uint8_t> Framed(std::initializer_list<std::string_view> texts) {
  std::vector<std::uint8_t> out;
  for (const auto text : texts) {
    out.push_back(static_cast<std::uint8_t>(text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back('\n');
  }
  return out;
}

std::vector<std::uint8_t> ReadAvailable(ByteStream& stream, std::size_t count) {
  std::vector<std::uint8_t> out(count);
  EXPECT_TRUE(ReadExactly(stream, out, {}).ok());
  return out;
}

struct NegotiationCase {
  const char* name;
  std::vector<std::string> proposals;
  std::vector<std::string> handlers;
  const char* chosen;  // empty: none
};

TEST(P2pTransport, MultistreamDiallerAndListenerAgree) {
  const NegotiationCase cases[] = {
      {"first proposal taken", {"/yamux/1.0.0"}, {"/yamux/1.0.0"}, "/yamux/1.0.0"},
      {"falls back past na", {"/tls/1.0.0", "/mplex/6.7.0", "/noise"}, {"/ipfs/id/1.0.0", "/noise"}, "/noise"},
      {"dialler's order wins", {"/b", "/a"}, {"/a", "/b"}, "/b"},
      {"nothing in common", {"/tls/1.0.0"}, {"/noise"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [dialler, listener] = MakeMemoryStreamPair();
    auto listened = std::async(std::launch::async, [&, &l = listener] {
      auto chosen = NegotiateProtocol(*l, c.handlers, {});
      // What follows the negotiation belongs to the chosen protocol and
      // must not have been read by it.
      if (chosen.ok()) {
        EXPECT_EQ(ReadAvailable(*l, 3), (std::vector<std::uint8_t>{1, 2, 3}));
      }
      return chosen;
    });
    const auto selected = SelectProtocol(*dialler, c.proposals, {});
    if (std::string(c.chosen).empty()) {
      ASSERT_FALSE(selected.ok());
      EXPECT_EQ(selected.error(), "protocols not supported");
      dialler->Close();
      EXPECT_FALSE(listened.get().ok());
      continue;
    }
    ASSERT_TRUE(selected.ok()) << selected.error();
    EXPECT_EQ(*selected, c.chosen);
    ASSERT_TRUE(dialler->Write(std::vector<std::uint8_t>{1, 2, 3}, {}).ok());
    const auto chosen = listened.get();
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_EQ(*chosen, c.chosen);
  }
}

TEST(P2pTransport, MultistreamWireBytes) {
  auto [dialler, peer] = MakeMemoryStreamPair();
  const std::vector<std::string> proposals = {"/tls/1.0.0", "/noise"};
  auto selected = std::async(std::launch::async, [&, &d = dialler] { return SelectProtocol(*d, proposals, {}); });
  const auto first = Framed({"/multistream/1.0.0", "/tls/1.0.0"});
  EXPECT_EQ(ReadAvailable(*peer, first.size()), first);
  ASSERT_TRUE(peer->Write(Framed({"/multistream/1.0.0", "na"}), {}).ok());
  const auto second = Framed({"/noise"});
  EXPECT_EQ(ReadAvailable(*peer, second.size()), second);
  ASSERT_TRUE(peer->Write(second, {}).ok());
  EXPECT_EQ(selected.get().value(), "/noise");
}

struct MalformedCase {
  const char* name;
  std::vector<std::uint8_t> sent;  // by the dialler, then its writing half closes
  const char* error;
};

std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(P2pTransport, MultistreamListenerRefusesMalformedMessages) {
  const auto header = Framed({"/multistream/1.0.0"});
  std::vector<std::uint8_t> oversized = {0x81, 0x08};  // 1025
  oversized.resize(2 + 1025, 'a');
  std::vector<std::uint8_t> largest = {0x80, 0x08};  // 1024, the limit, accepted and refused as "na"
  largest.resize(2 + 1023, 'a');
  largest.push_back('\n');
  const MalformedCase cases[] = {
      {"another negotiation protocol", Framed({"/multistream/2.0.0"}), "peer does not speak /multistream/1.0.0"},
      {"no newline", {0x03, 'a', 'b', 'c'}, "multistream message without a newline"},
      {"empty message", {0x00}, "multistream message too long"},
      {"over 1024 bytes", Concat(header, oversized), "multistream message too long"},
      {"1024 bytes then the end", Concat(header, largest), "unexpected end of stream"},
      {"overlong length", {0x80, 0x00}, "malformed multistream length"},
      {"truncated", {0x13, '/', 'm'}, "unexpected end of stream"},
      {"nothing", {}, "unexpected end of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [dialler, listener] = MakeMemoryStreamPair();
    ASSERT_TRUE(dialler->Write(c.sent, {}).ok());
    dialler->CloseWrite();
    const auto chosen = NegotiateProtocol(*listener, std::vector<std::string>{"/noise"}, {});
    ASSERT_FALSE(chosen.ok());
    EXPECT_EQ(chosen.error(), c.error);
  }
}

TEST(P2pTransport, MultistreamWaitEndsOnStop) {
  auto [dialler, listener] = MakeMemoryStreamPair();
  std::stop_source stop;
  auto chosen = std::async(std::launch::async, [&, &l = listener] {
    return NegotiateProtocol(*l, std::vector<std::string>{"/noise"}, stop.get_token());
  });
  stop.request_stop();
  const auto result = chosen.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), platform::kClosedConnection);
}

}  // namespace
}  // namespace velkarin::p2p
