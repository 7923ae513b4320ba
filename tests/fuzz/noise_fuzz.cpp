// The secure channel against a peer that sends anything. The listener's
// handshake ends in an error, since no input completes it without the
// keys; a handshake payload is read or refused; the transport's decrypter
// takes the bytes in chunks of a size the input's first byte chooses, and
// gives back exactly what the encrypter sealed when it is fed that.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "fuzz_input.h"
#include "p2p/noise/handshake.h"
#include "p2p/noise/transport.h"
#include "p2p/stream/tcp_stream.h"

using namespace velkarin::p2p;

namespace {

const PrivateKey& Identity() {
  static const PrivateKey key = [] {
    Bytes seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    return PrivateKey::FromRaw(KeyType::kEd25519, seed).value();
  }();
  return key;
}

// The static key the seed corpus's payload proves: 32 bytes of 0x5a.
DhPublicKey PayloadStaticKey() {
  DhPublicKey key{};
  key.fill(0x5a);
  return key;
}

// The transport key of the seed corpus's frames: 32 bytes of 0x42.
CipherState FixedCipher() {
  std::array<std::uint8_t, kNoiseKeyBytes> key{};
  key.fill(0x42);
  return CipherState(SecretKey(key));
}

// Feeds bytes in chunks of chunk bytes; the plaintext, or nothing on a
// failure.
std::optional<Bytes> Decrypt(ByteView bytes, std::size_t chunk) {
  NoiseDecrypter decrypter(FixedCipher());
  Bytes opened;
  while (!bytes.empty()) {
    const ByteView piece = bytes.first(std::min(chunk, bytes.size()));
    if (!decrypter.Feed(piece, opened).ok()) return std::nullopt;
    bytes = bytes.subspan(piece.size());
  }
  return opened;
}

}  // namespace

VELKARIN_FUZZ_TARGET(noise) {
  const ByteView input(data, size);
  {
    auto [peer, ours] = MakeMemoryStreamPair();
    if (!peer->Write(input, {}).ok()) std::abort();
    peer->CloseWrite();
    if (SecureInbound(*ours, Identity(), {}).ok()) std::abort();
  }
  (void)VerifyHandshakePayload(input, PayloadStaticKey());
  if (input.empty()) return 0;
  const std::size_t chunk = std::size_t{input[0]} + 1;
  const ByteView rest = input.subspan(1);
  (void)Decrypt(rest, chunk);
  NoiseEncrypter encrypter(FixedCipher());
  Bytes frames;
  if (!encrypter.Encrypt(rest, frames).ok()) std::abort();
  const auto opened = Decrypt(frames, chunk);
  if (!opened || !std::equal(opened->begin(), opened->end(), rest.begin(), rest.end())) std::abort();
  return 0;
}
