#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/go_format.h"
#include "base/hex.h"
#include "p2p/codec/base58.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/codec/multihash.h"
#include "p2p/codec/varint.h"

namespace velkarin::p2p {
namespace {

std::vector<std::uint8_t> CodecHex(std::string_view text) { return base::DecodeHex(text).value(); }

struct VarintCase {
  const char* name;
  const char* bytes;      // hex
  std::uint64_t value;    // when ok
  const char* error;      // empty when ok
};

TEST(P2pCodecs, VarintEdges) {
  const VarintCase cases[] = {
      {"zero", "00", 0, ""},
      {"largest one byte", "7f", 127, ""},
      {"smallest two bytes", "8001", 128, ""},
      {"largest", "ffffffffffffffff7f", 0x7fffffffffffffffULL, ""},
      {"ten bytes", "ffffffffffffffff8001", 0, "varint too long"},
      {"overlong zero", "8000", 0, "varint not minimally encoded"},
      {"overlong 127", "ff00", 0, "varint not minimally encoded"},
      {"truncated", "ff", 0, "varint truncated"},
      {"empty", "", 0, "varint truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = CodecHex(c.bytes);
    const auto read = ReadUvarint(bytes);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read->value, c.value);
      EXPECT_EQ(read->length, bytes.size());
      std::vector<std::uint8_t> encoded;
      AppendUvarint(encoded, c.value);
      EXPECT_EQ(encoded, bytes);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(P2pCodecs, Base58KeepsLeadingZerosAndRefusesOtherCharacters) {
  const struct {
    const char* hex;
    const char* text;
  } cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"000001", "112"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"000000287fb4cd", "111233QC4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeBase58(CodecHex(c.hex)), c.text);
    const auto decoded = DecodeBase58(c.text);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, CodecHex(c.hex));
  }
  for (const char* bad : {"0", "O", "I", "l", "1a+"}) EXPECT_FALSE(DecodeBase58(bad).ok()) << bad;
}

TEST(P2pCodecs, MultihashAndRawCid) {
  const std::vector<std::uint8_t> content = {'v', 'e', 'l', 'k', 'a', 'r', 'i', 'n'};
  const auto sha = Sha256Multihash(content);
  const auto encoded = sha.Encode();
  ASSERT_EQ(encoded.size(), 34u);
  EXPECT_EQ(encoded[0], 0x12);
  EXPECT_EQ(encoded[1], 0x20);
  EXPECT_EQ(DecodeMultihash(encoded).value(), sha);
  EXPECT_EQ(DecodeMultihash(IdentityMultihash(content).Encode()).value().digest, content);

  const auto cid = EncodeRawCid(sha);
  EXPECT_EQ(std::vector<std::uint8_t>(cid.begin(), cid.begin() + 2), (std::vector<std::uint8_t>{0x01, 0x55}));
  EXPECT_EQ(DecodeRawCid(cid).value(), sha);

  auto short_sha = encoded;
  short_sha.pop_back();
  EXPECT_FALSE(DecodeMultihash(short_sha).ok());  // length byte says 32
  EXPECT_FALSE(DecodeMultihash(CodecHex("1301aa")).ok());  // sha2-512 code, not ours
  EXPECT_FALSE(DecodeMultihash(CodecHex("1220")).ok());    // empty sha2-256 digest
}

struct MultiaddrCase {
  const char* text;
  const char* bytes;  // hex
};

TEST(P2pCodecs, MultiaddrEachProtocolBothWays) {
  const MultiaddrCase cases[] = {
      {"/ip4/192.0.2.1/tcp/65107", "04c000020106fe53"},
      {"/ip4/0.0.0.0/udp/5353", "0400000000910214e9"},
      {"/ip6/2001:db8::1/tcp/4001", "2920010db8000000000000000000000001060fa1"},
      {"/ip6/::1/udp/0", "2900000000000000000000000000000001910200 00"},
      {"/dns/example.com/tcp/443", "350b6578616d706c652e636f6d0601bb"},
      {"/dns4/a.b/tcp/1", "3603612e62060001"},
      {"/dns6/a.b/tcp/1", "3703612e62060001"},
      {"/dnsaddr/bootstrap.example", "3811626f6f7473747261702e6578616d706c65"},
      {"/p2p/12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf",
       "a50326002408011220" "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string hex(c.bytes);
    std::erase(hex, ' ');
    const auto from_text = Multiaddr::FromText(c.text);
    ASSERT_TRUE(from_text.ok()) << from_text.error();
    EXPECT_EQ(base::HexBytes(from_text->ToBytes()), hex);
    const auto from_bytes = Multiaddr::FromBytes(CodecHex(hex));
    ASSERT_TRUE(from_bytes.ok()) << from_bytes.error();
    EXPECT_EQ(from_bytes->ToText(), c.text);
  }
}

TEST(P2pCodecs, MultiaddrRefusesUnknownCodesAndBadValues) {
  for (const char* text : {"/quic/1", "/ip4/192.0.2.1/tcp/1/quic-v1", "/ip4/192.0.2.256", "/ip4/1.2.3",
                           "/tcp/65536", "/tcp/-1", "/tcp", "ip4/1.2.3.4", "", "/", "/dns4/",
                           "/p2p/notbase58!", "/p2p/2g", "/ip6/1.2.3.4"}) {
    EXPECT_FALSE(Multiaddr::FromText(text).ok()) << text;
  }
  for (const char* hex : {"cc03", "04c0000201cc03", "04c00002", "0601", "350b6578", "a5030100", "", "a5"}) {
    EXPECT_FALSE(Multiaddr::FromBytes(CodecHex(hex)).ok()) << hex;
  }
  const auto unknown = Multiaddr::FromBytes(CodecHex("04c0000201cc03"));
  EXPECT_EQ(unknown.error(), "unknown protocol code 460");
}

}  // namespace
}  // namespace velkarin::p2p
