// Key messages from a peer or a key file: either refused, or a key that
// encodes to a message reading back as the same key, and whose peer ID
// names it. A public key checks a signature taken from the same input
// without failing.
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"

VELKARIN_FUZZ_TARGET(p2p_keys) {
  using namespace velkarin::p2p;
  const ByteView input(data, size);
  if (const auto key = PublicKey::Decode(input); key.ok()) {
    const auto reread = PublicKey::Decode(key->Encode());
    if (!reread.ok() || !(*reread == *key)) std::abort();
    if (!PeerId::FromPublicKey(*key).Matches(*key)) std::abort();
    (void)key->Verify(input.first(size / 2), input.subspan(size / 2));
  }
  if (const auto key = PrivateKey::Decode(input); key.ok()) {
    const auto reread = PrivateKey::Decode(key->Encode());
    if (!reread.ok() || !(reread->public_key() == key->public_key())) std::abort();
    const auto signature = key->Sign(input);
    if (!signature.ok() || !key->public_key().Verify(input, *signature)) std::abort();
  }
  if (const auto id = PeerId::FromBytes(input); id.ok()) {
    if (id->bytes() != Bytes(data, data + size)) std::abort();
  }
  return 0;
}
