#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <numeric>
#include <string>

#include "base/go_format.h"
#include "base/hex.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"

namespace velkarin::p2p {
namespace {

const Bytes kSignedText = {'v', 'e', 'l', 'k', 'a', 'r', 'i', 'n'};

Bytes OneToThirtyTwo() {
  Bytes bytes(32);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

TEST(P2pCrypto, Secp256k1MatchesTheReferencePeer) {
  const auto key = PrivateKey::FromRaw(KeyType::kSecp256k1, OneToThirtyTwo());
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(base::HexBytes(key->public_key().Encode()),
            "080212210284bf7562262bbd6940085748f3be6afa52ae317155181ece31b66351ccffa4b0");
  EXPECT_EQ(PeerId::FromPublicKey(key->public_key()).ToText(), "16Uiu2HAm4Ms862Gnqafssgvik4JJ1LuqWMcKNipq4nm2UaoLRbeP");
  const auto signature = key->Sign(kSignedText);
  ASSERT_TRUE(signature.ok());
  EXPECT_EQ(base::HexBytes(*signature),
            "30450221008790d07003e0aa8b223c0e5e56d37b2deeaaa051dc895822163d9468716408e602203af64f22e062ed0579e8d3"
            "daedd482931bff5bc7bc871a1a62f50203f5086f9b");
}

TEST(P2pCrypto, Ed25519MatchesTheReferencePeer) {
  const auto key = PrivateKey::FromRaw(KeyType::kEd25519, OneToThirtyTwo());
  ASSERT_TRUE(key.ok()) << key.error();
  const PeerId id = PeerId::FromPublicKey(key->public_key());
  EXPECT_EQ(id.ToText(), "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf");
  ASSERT_TRUE(id.InlinedKey().has_value());
  EXPECT_EQ(*id.InlinedKey(), key->public_key());
  // The stored form is the seed and then the public key.
  const auto decoded = PrivateKey::Decode(key->Encode());
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->Encode().size(), 4u + 64u);
  EXPECT_EQ(decoded->public_key(), key->public_key());
}

// A signer for the key types this node only verifies.
struct OpensslSigner {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

  Bytes PublicDer() const {
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key.get(), &der);
    Bytes out(der, der + size);
    OPENSSL_free(der);
    return out;
  }
  Bytes Sign(const Bytes& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t size = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
    EVP_DigestSign(ctx, nullptr, &size, message.data(), message.size());
    Bytes out(size);
    EVP_DigestSign(ctx, out.data(), &size, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    out.resize(size);
    return out;
  }
};

struct SignedByType {
  PublicKey key;
  Bytes signature;
};

SignedByType SignWith(KeyType type) {
  if (type == KeyType::kSecp256k1 || type == KeyType::kEd25519) {
    const auto key = PrivateKey::Generate(type).value();
    const auto reread = PublicKey::Decode(key.public_key().Encode()).value();
    return {reread, key.Sign(kSignedText).value()};
  }
  OpensslSigner signer;
  signer.key.reset(type == KeyType::kRsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  const auto key = PublicKey::FromRaw(type, signer.PublicDer()).value();
  return {PublicKey::Decode(key.Encode()).value(), signer.Sign(kSignedText)};
}

TEST(P2pCrypto, EachKeyTypeVerifiesItsSignatureAndRefusesATamperedOne) {
  for (const KeyType type : {KeyType::kSecp256k1, KeyType::kEd25519, KeyType::kRsa, KeyType::kEcdsa}) {
    SCOPED_TRACE(static_cast<int>(type));
    const auto [key, signature] = SignWith(type);
    EXPECT_TRUE(key.Verify(kSignedText, signature));
    Bytes tampered = signature;
    tampered[tampered.size() / 2] ^= 0x01;
    EXPECT_FALSE(key.Verify(kSignedText, tampered));
    Bytes other_text = kSignedText;
    other_text.back() ^= 0x01;
    EXPECT_FALSE(key.Verify(other_text, signature));
    EXPECT_FALSE(key.Verify(kSignedText, {}));
  }
}

TEST(P2pCrypto, HighSSecp256k1SignatureIsAcceptedAfterNormalisation) {
  const auto key = PrivateKey::FromRaw(KeyType::kSecp256k1, OneToThirtyTwo()).value();
  const Bytes low = key.Sign(kSignedText).value();
  const unsigned char* p = low.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(low.size()));
  ASSERT_NE(sig, nullptr);
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
  BIGNUM* high_s = BN_new();
  BN_sub(high_s, order, ECDSA_SIG_get0_s(sig));
  ECDSA_SIG_set0(sig, BN_dup(ECDSA_SIG_get0_r(sig)), high_s);
  unsigned char* der = nullptr;
  const int size = i2d_ECDSA_SIG(sig, &der);
  const Bytes high(der, der + size);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  BN_free(order);
  ASSERT_NE(high, low);
  EXPECT_TRUE(key.public_key().Verify(kSignedText, high));
}

TEST(P2pCrypto, LargeKeysGetAHashedPeerIdAndBadKeysAreRefused) {
  const auto [rsa, signature] = SignWith(KeyType::kRsa);
  const PeerId id = PeerId::FromPublicKey(rsa);
  EXPECT_EQ(id.bytes()[0], 0x12);  // sha2-256: the encoded key is far over 42 bytes
  EXPECT_FALSE(id.InlinedKey().has_value());
  EXPECT_TRUE(id.Matches(rsa));
  EXPECT_EQ(PeerId::FromText(id.ToText()).value(), id);

  EXPECT_FALSE(PublicKey::FromRaw(KeyType::kSecp256k1, Bytes(33, 0x05)).ok());  // no such prefix
  EXPECT_FALSE(PublicKey::FromRaw(KeyType::kEd25519, Bytes(31, 0)).ok());
  EXPECT_FALSE(PublicKey::FromRaw(KeyType::kEcdsa, rsa.raw()).ok());  // an RSA key is no ECDSA key
  EXPECT_FALSE(PublicKey::Decode(base::DecodeHex("0802").value()).ok());  // no Data
  EXPECT_FALSE(PublicKey::Decode(base::DecodeHex("08091200").value()).ok());  // unknown type
  EXPECT_FALSE(PrivateKey::FromRaw(KeyType::kSecp256k1, Bytes(32, 0)).ok());
  EXPECT_FALSE(PrivateKey::FromRaw(KeyType::kRsa, Bytes(32, 1)).ok());
  Bytes mismatched = PrivateKey::FromRaw(KeyType::kEd25519, OneToThirtyTwo()).value().Encode();
  mismatched.back() ^= 0x01;
  EXPECT_FALSE(PrivateKey::Decode(mismatched).ok());
  Bytes seed_only = base::DecodeHex("08011220").value();
  const Bytes seed = OneToThirtyTwo();
  seed_only.insert(seed_only.end(), seed.begin(), seed.end());
  EXPECT_FALSE(PrivateKey::Decode(seed_only).ok());
  EXPECT_FALSE(PeerId::FromText("16Uiu2HAm4Ms862Gnqafssgvik4JJ1LuqWMcKNipq4nm2UaoLRbe").ok());  // cut short
}

}  // namespace
}  // namespace velkarin::p2p
