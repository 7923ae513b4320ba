#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "base/go_format.h"
#include "base/hex.h"
#include "p2p/noise/handshake.h"
#include "p2p/noise/noise_payload.pb.h"
#include "p2p/noise/noise_state.h"
#include "p2p/noise/noise_stream.h"
#include "p2p/noise/transport.h"
#include "p2p/stream/tcp_stream.h"

// A namespace of its own keeps these helpers apart from those of the
// folder's other test files in the unity build.
namespace velkarin::p2p::noise_test {
namespace {

using ::testing::HasSubstr;

Bytes Hex(std::string_view text) { return base::DecodeHex(text).value(); }

X25519KeyPair KeyPairOf(std::string_view secret_hex) { return X25519KeyPair::FromPrivate(Hex(secret_hex)).value(); }

PrivateKey NewIdentity(KeyType type) { return PrivateKey::Generate(type).value(); }

Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

SecretKey FixedKey() {
  std::array<std::uint8_t, kNoiseKeyBytes> bytes{};
  bytes.fill(0x42);
  return SecretKey(bytes);
}

// The frame lengths in a run of frames, which must end on a frame.
std::vector<std::size_t> FrameLengths(ByteView frames) {
  std::vector<std::size_t> lengths;
  while (frames.size() >= kNoiseFrameHeaderBytes) {
    const std::size_t length = (std::size_t{frames[0]} << 8) | frames[1];
    lengths.push_back(length);
    frames = frames.subspan(std::min(frames.size(), kNoiseFrameHeaderBytes + length));
  }
  EXPECT_TRUE(frames.empty());
  return lengths;
}

struct VectorMessage {
  const char* payload;
  const char* ciphertext;
};

// The published test vectors of this protocol: fixed static and ephemeral
// keys, the prologue "John Galt", three handshake messages and then
// transport messages in turn, the responder first.
TEST(P2pTransport, NoiseHandshakeReproducesTheKnownVectors) {
  const Bytes prologue = Hex("4a6f686e2047616c74");
  HandshakeState initiator(NoiseRole::kInitiator, prologue,
                           KeyPairOf("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1"),
                           KeyPairOf("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a"));
  const X25519KeyPair responder_static = KeyPairOf("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
  HandshakeState responder(NoiseRole::kResponder, prologue, responder_static,
                           KeyPairOf("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b"));
  const VectorMessage handshake[] = {
      {"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b68aaa3"
       "629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83f23dbd8d162c"
       "9326ad"},
      {"462e20412e20486179656b",
       "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fea0d4ec"
       "82a286427402f113e4b6ae769a1d95941d49b25030"},
  };
  for (std::size_t i = 0; i < std::size(handshake); ++i) {
    SCOPED_TRACE(i);
    HandshakeState& writer = i % 2 == 0 ? initiator : responder;
    HandshakeState& reader = i % 2 == 0 ? responder : initiator;
    const auto written = writer.WriteMessage(Hex(handshake[i].payload));
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(base::HexBytes(*written), handshake[i].ciphertext);
    const auto read = reader.ReadMessage(*written);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, Hex(handshake[i].payload));
  }
  ASSERT_TRUE(initiator.finished());
  ASSERT_TRUE(responder.finished());
  // The vectors' own handshake_hash field holds the hash as it stood
  // after the second message; the transport messages below pin the final
  // keys, and both sides must end on the same hash.
  EXPECT_EQ(initiator.handshake_hash(), responder.handshake_hash());
  EXPECT_EQ(initiator.remote_static(), responder_static.public_key);

  auto initiator_ciphers = initiator.Split().value();
  auto responder_ciphers = responder.Split().value();
  const VectorMessage transport[] = {
      {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
      {"4a65616e2d426170746973746520536179", "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
      {"457567656e2042f6686d20766f6e2042617765726b",
       "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
  };
  for (std::size_t i = 0; i < std::size(transport); ++i) {
    SCOPED_TRACE(i + std::size(handshake));
    TransportCiphers& sender = i % 2 == 0 ? responder_ciphers : initiator_ciphers;
    TransportCiphers& receiver = i % 2 == 0 ? initiator_ciphers : responder_ciphers;
    Bytes sealed;
    ASSERT_TRUE(sender.send.EncryptWithAd({}, Hex(transport[i].payload), sealed).ok());
    EXPECT_EQ(base::HexBytes(sealed), transport[i].ciphertext);
    Bytes opened;
    ASSERT_TRUE(receiver.receive.DecryptWithAd({}, sealed, opened).ok());
    EXPECT_EQ(opened, Hex(transport[i].payload));
  }
}

TEST(P2pTransport, NoiseHandshakeStateKeepsToItsTurnAndStopsAfterAFailure) {
  HandshakeState initiator(NoiseRole::kInitiator, {}, X25519KeyPair::Generate().value());
  HandshakeState responder(NoiseRole::kResponder, {}, X25519KeyPair::Generate().value());
  EXPECT_FALSE(responder.WriteMessage({}).ok());
  EXPECT_FALSE(initiator.Split().ok());
  const auto first = initiator.WriteMessage({});
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(initiator.WriteMessage({}).ok());
  ASSERT_TRUE(responder.ReadMessage(*first).ok());
  const auto second = responder.WriteMessage({});
  ASSERT_TRUE(second.ok());
  Bytes tampered = *second;
  tampered.back() ^= 1;
  EXPECT_FALSE(initiator.ReadMessage(tampered).ok());
  // What the failed message mixed in cannot be undone: not even the
  // genuine message gets through now.
  EXPECT_FALSE(initiator.ReadMessage(*second).ok());
  EXPECT_FALSE(initiator.finished());
}

struct Secured {
  std::unique_ptr<NoiseStream> dialler;
  std::unique_ptr<NoiseStream> listener;
};

// Both sides of a handshake over an in-memory connection.
Secured Secure(const PrivateKey& dialler_key, const PrivateKey& listener_key) {
  auto [dialler, listener] = MakeMemoryStreamPair();
  auto inbound = std::async(std::launch::async, [&, &l = listener] { return SecureInbound(*l, listener_key, {}); });
  auto outbound = SecureOutbound(*dialler, dialler_key, PeerId::FromPublicKey(listener_key.public_key()), {});
  auto accepted = inbound.get();
  if (!outbound.ok() || !accepted.ok()) {
    ADD_FAILURE() << (outbound.ok() ? accepted.error() : outbound.error());
    return {};
  }
  return {std::make_unique<NoiseStream>(std::move(dialler), std::move(*outbound)),
          std::make_unique<NoiseStream>(std::move(listener), std::move(*accepted))};
}

TEST(P2pTransport, NoiseHandshakeBothWaysCarriesDataBothWays) {
  const struct {
    KeyType dialler;
    KeyType listener;
  } cases[] = {{KeyType::kSecp256k1, KeyType::kEd25519}, {KeyType::kEd25519, KeyType::kSecp256k1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dialler));
    const PrivateKey dialler_key = NewIdentity(c.dialler);
    const PrivateKey listener_key = NewIdentity(c.listener);
    const Secured secured = Secure(dialler_key, listener_key);
    ASSERT_TRUE(secured.dialler && secured.listener);
    EXPECT_EQ(secured.dialler->remote_peer(), PeerId::FromPublicKey(listener_key.public_key()));
    EXPECT_EQ(secured.listener->remote_peer(), PeerId::FromPublicKey(dialler_key.public_key()));
    EXPECT_EQ(secured.listener->remote_key(), dialler_key.public_key());

    // More than three frames' worth in one write, and a small answer.
    const Bytes large = Pattern(3 * kMaxNoisePlaintext + 1000);
    ASSERT_TRUE(secured.dialler->Write(large, {}).ok());
    Bytes received(large.size());
    ASSERT_TRUE(ReadExactly(*secured.listener, received, {}).ok());
    EXPECT_EQ(received, large);
    const Bytes answer = Pattern(100);
    ASSERT_TRUE(secured.listener->Write(answer, {}).ok());
    secured.listener->CloseWrite();
    Bytes answered(answer.size());
    ASSERT_TRUE(ReadExactly(*secured.dialler, answered, {}).ok());
    EXPECT_EQ(answered, answer);
    std::uint8_t byte = 0;
    const auto end = secured.dialler->Read({&byte, 1}, {});
    ASSERT_TRUE(end.ok()) << end.error();
    EXPECT_EQ(*end, 0u);
  }
}

TEST(P2pTransport, NoiseDiallerRefusesAnotherPeerThanExpected) {
  const PrivateKey dialler_key = NewIdentity(KeyType::kEd25519);
  const PrivateKey listener_key = NewIdentity(KeyType::kSecp256k1);
  const PeerId expected = PeerId::FromPublicKey(NewIdentity(KeyType::kEd25519).public_key());
  auto [dialler, listener] = MakeMemoryStreamPair();
  auto inbound = std::async(std::launch::async, [&, &l = listener] { return SecureInbound(*l, listener_key, {}); });
  const auto outbound = SecureOutbound(*dialler, dialler_key, expected, {});
  ASSERT_FALSE(outbound.ok());
  EXPECT_THAT(outbound.error(), HasSubstr(expected.ToText()));
  EXPECT_THAT(outbound.error(), HasSubstr(PeerId::FromPublicKey(listener_key.public_key()).ToText()));
  // The dialler stopped before proving itself: the listener never finishes.
  dialler->Close();
  EXPECT_FALSE(inbound.get().ok());
}

using PayloadFor = std::function<Bytes(const DhPublicKey& static_key)>;

// The other side of a handshake with a payload of the test's making.
base::Status PlayPeer(ByteStream& stream, NoiseRole role, const PayloadFor& payload_for) {
  X25519KeyPair static_key = X25519KeyPair::Generate().value();
  const Bytes payload = payload_for(static_key.public_key);
  HandshakeState state(role, {}, std::move(static_key));
  for (std::size_t message = 0; message < 3; ++message) {
    if ((message % 2 == 0) == (role == NoiseRole::kInitiator)) {
      const auto written = state.WriteMessage(message == 0 ? Bytes{} : payload);
      if (!written.ok()) return base::MakeError(written.error());
      if (auto sent = WriteNoiseFrame(stream, *written, {}); !sent.ok()) return sent;
    } else {
      const auto frame = ReadNoiseFrame(stream, {});
      if (!frame.ok()) return base::MakeError(frame.error());
      if (const auto read = state.ReadMessage(*frame); !read.ok()) return base::MakeError(read.error());
    }
  }
  return {};
}

Bytes PayloadOf(const Bytes& identity_key, const std::optional<Bytes>& signature) {
  pb::NoiseHandshakePayload message;
  message.set_identity_key(identity_key.data(), identity_key.size());
  if (signature) message.set_identity_sig(signature->data(), signature->size());
  const std::string out = message.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

Bytes Signed(const PrivateKey& key, const DhPublicKey& static_key) {
  const std::string_view prefix = "noise-libp2p-static-key:";
  Bytes text(prefix.begin(), prefix.end());
  text.insert(text.end(), static_key.begin(), static_key.end());
  return key.Sign(text).value();
}

TEST(P2pTransport, NoiseHandshakeRefusesAPeerWhoseProofFails) {
  const PrivateKey peer = NewIdentity(KeyType::kSecp256k1);
  const PrivateKey other = NewIdentity(KeyType::kSecp256k1);
  const DhPublicKey other_static = X25519KeyPair::Generate().value().public_key;
  const struct {
    const char* name;
    PayloadFor payload;
    const char* error;  // empty: the handshake succeeds
  } cases[] = {
      {"a sound proof", [&](const DhPublicKey& s) { return MakeHandshakePayload(peer, s).value(); }, ""},
      {"a sound proof made by hand",
       [&](const DhPublicKey& s) { return PayloadOf(peer.public_key().Encode(), Signed(peer, s)); }, ""},
      {"signature of another static key",
       [&](const DhPublicKey&) { return MakeHandshakePayload(peer, other_static).value(); },
       "signature does not verify"},
      {"signature by another identity",
       [&](const DhPublicKey& s) { return PayloadOf(peer.public_key().Encode(), Signed(other, s)); },
       "signature does not verify"},
      {"no signature", [&](const DhPublicKey&) { return PayloadOf(peer.public_key().Encode(), std::nullopt); },
       "without the peer's identity"},
      {"identity key that is no key",
       [&](const DhPublicKey& s) { return PayloadOf({0x08, 0x02, 0x12, 0x01, 0x00}, Signed(peer, s)); },
       "identity key"},
      {"no protobuf", [](const DhPublicKey&) { return Bytes{0xff, 0xff, 0xff}; }, "malformed"},
  };
  const PrivateKey ours = NewIdentity(KeyType::kEd25519);
  for (const auto& c : cases) {
    for (const NoiseRole our_role : {NoiseRole::kInitiator, NoiseRole::kResponder}) {
      SCOPED_TRACE(std::string(c.name) + (our_role == NoiseRole::kInitiator ? " (dialling)" : " (listening)"));
      auto [stream, raw] = MakeMemoryStreamPair();
      const NoiseRole peer_role = our_role == NoiseRole::kInitiator ? NoiseRole::kResponder : NoiseRole::kInitiator;
      auto played = std::async(std::launch::async, [&, &r = raw] { return PlayPeer(*r, peer_role, c.payload); });
      const auto session = our_role == NoiseRole::kInitiator ? SecureOutbound(*stream, ours, std::nullopt, {})
                                                              : SecureInbound(*stream, ours, {});
      stream->Close();
      played.wait();
      if (std::string(c.error).empty()) {
        ASSERT_TRUE(session.ok()) << session.error();
        EXPECT_EQ(session->remote_peer, PeerId::FromPublicKey(peer.public_key()));
        continue;
      }
      ASSERT_FALSE(session.ok());
      EXPECT_THAT(session.error(), HasSubstr(c.error));
    }
  }
}

TEST(P2pTransport, NoiseTruncatedHandshakeIsAnError) {
  Bytes first_message = {0x00, 0x20};
  const auto someone = X25519KeyPair::Generate().value().public_key;
  first_message.insert(first_message.end(), someone.begin(), someone.end());
  const struct {
    const char* name;
    Bytes sent;
  } cases[] = {
      {"nothing", {}},
      {"half a length", {0x00}},
      {"a length beyond what came", {0x00, 0x20, 1, 2, 3}},
      {"the longest length and little else", {0xff, 0xff, 0, 0}},
      {"an empty message", {0x00, 0x00}},
      {"a message too short for a key", {0x00, 0x05, 1, 2, 3, 4, 5}},
      {"one key and then the end", first_message},
  };
  const PrivateKey ours = NewIdentity(KeyType::kEd25519);
  for (const auto& c : cases) {
    for (const bool dialling : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (dialling ? " (dialling)" : " (listening)"));
      auto [stream, raw] = MakeMemoryStreamPair();
      ASSERT_TRUE(raw->Write(c.sent, {}).ok());
      raw->CloseWrite();
      const auto session = dialling ? SecureOutbound(*stream, ours, std::nullopt, {}) : SecureInbound(*stream, ours, {});
      EXPECT_FALSE(session.ok());
    }
  }
}

TEST(P2pTransport, NoiseHandshakeWaitEndsOnStop) {
  const PrivateKey ours = NewIdentity(KeyType::kEd25519);
  auto [stream, raw] = MakeMemoryStreamPair();
  std::stop_source stop;
  auto inbound = std::async(std::launch::async, [&, &s = stream] { return SecureInbound(*s, ours, stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(inbound.get().ok());
}

TEST(P2pTransport, NoiseFramesHoldAtMostOneMessageAndSplitAnywhere) {
  const std::size_t sizes[] = {0, 1, kMaxNoisePlaintext, kMaxNoisePlaintext + 1, 3 * kMaxNoisePlaintext + 5};
  const std::size_t chunks[] = {1, 2, 3, 17, kMaxNoiseMessage + 2, std::numeric_limits<std::size_t>::max()};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes plaintext = Pattern(size);
    NoiseEncrypter encrypter{CipherState(FixedKey())};
    Bytes frames;
    ASSERT_TRUE(encrypter.Encrypt(plaintext, frames).ok());
    const auto lengths = FrameLengths(frames);
    EXPECT_EQ(lengths.size(), (size + kMaxNoisePlaintext - 1) / kMaxNoisePlaintext);
    for (const std::size_t length : lengths) EXPECT_LE(length, kMaxNoiseMessage);
    for (const std::size_t chunk : chunks) {
      SCOPED_TRACE(chunk);
      NoiseDecrypter decrypter{CipherState(FixedKey())};
      Bytes opened;
      for (ByteView rest = frames; !rest.empty();) {
        const ByteView piece = rest.first(std::min(chunk, rest.size()));
        ASSERT_TRUE(decrypter.Feed(piece, opened).ok());
        rest = rest.subspan(piece.size());
      }
      EXPECT_FALSE(decrypter.mid_frame());
      EXPECT_EQ(opened, plaintext);
    }
  }
}

TEST(P2pTransport, NoiseTamperedFrameFailsForGood) {
  const Bytes plaintext = {'a', 't', ' ', 'd', 'a', 'w', 'n'};
  NoiseEncrypter encrypter{CipherState(FixedKey())};
  Bytes frame;
  ASSERT_TRUE(encrypter.Encrypt(plaintext, frame).ok());
  {
    NoiseDecrypter decrypter{CipherState(FixedKey())};
    Bytes opened;
    ASSERT_TRUE(decrypter.Feed(frame, opened).ok());
    EXPECT_EQ(opened, plaintext);
  }
  // Every bit of the ciphertext and of its tag.
  for (std::size_t bit = kNoiseFrameHeaderBytes * 8; bit < frame.size() * 8; ++bit) {
    SCOPED_TRACE(bit);
    Bytes tampered = frame;
    tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    NoiseDecrypter decrypter{CipherState(FixedKey())};
    Bytes opened;
    EXPECT_FALSE(decrypter.Feed(tampered, opened).ok());
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(decrypter.Feed(frame, opened).ok());
  }
  // Frames too short to hold a tag.
  for (const Bytes& bad : {Bytes{0x00, 0x00}, Bytes{0x00, 0x0f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}) {
    NoiseDecrypter decrypter{CipherState(FixedKey())};
    Bytes opened;
    EXPECT_FALSE(decrypter.Feed(bad, opened).ok());
  }
}

TEST(P2pTransport, NoiseMessageCounterNeverWraps) {
  constexpr std::uint64_t kLastUsable = std::numeric_limits<std::uint64_t>::max() - 1;
  CipherState send(FixedKey());
  CipherState receive(FixedKey());
  send.SetNonce(kLastUsable);
  receive.SetNonce(kLastUsable);
  NoiseEncrypter encrypter(std::move(send));
  NoiseDecrypter decrypter(std::move(receive));
  Bytes frames;
  ASSERT_TRUE(encrypter.Encrypt(Bytes{1, 2, 3}, frames).ok());
  const Bytes last = frames;
  const auto wrapped = encrypter.Encrypt(Bytes{4}, frames);
  ASSERT_FALSE(wrapped.ok());
  EXPECT_THAT(wrapped.error(), HasSubstr("counter"));
  EXPECT_EQ(frames, last);
  Bytes opened;
  ASSERT_TRUE(decrypter.Feed(last, opened).ok());
  EXPECT_EQ(opened, (Bytes{1, 2, 3}));
  const auto after = decrypter.Feed(last, opened);
  ASSERT_FALSE(after.ok());
  EXPECT_THAT(after.error(), HasSubstr("counter"));
}

TEST(P2pTransport, NoiseStreamEndsOnBrokenFrames) {
  NoiseEncrypter encrypter{CipherState(FixedKey())};
  Bytes frame;
  ASSERT_TRUE(encrypter.Encrypt(Pattern(40), frame).ok());
  Bytes tampered = frame;
  tampered.back() ^= 0x80;
  const struct {
    const char* name;
    Bytes sent;
    const char* error;  // empty: the data, then the end
  } cases[] = {
      {"a whole frame", frame, ""},
      {"half a frame", Bytes(frame.begin(), frame.begin() + 20), "cut short"},
      {"a tampered frame", tampered, "authenticate"},
  };
  const PrivateKey peer = NewIdentity(KeyType::kEd25519);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [inner, raw] = MakeMemoryStreamPair();
    NoiseStream stream(std::move(inner), SecureSession{peer.public_key(), PeerId::FromPublicKey(peer.public_key()),
                                                       CipherState(FixedKey()), CipherState(FixedKey())});
    ASSERT_TRUE(raw->Write(c.sent, {}).ok());
    raw->CloseWrite();
    Bytes buffer(100);
    auto read = stream.Read(buffer, {});
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read)), Pattern(40));
      read = stream.Read(buffer, {});
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(*read, 0u);
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_THAT(read.error(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace velkarin::p2p::noise_test
