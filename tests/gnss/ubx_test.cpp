/*
 * Checks the UBX layer from bytes to structs without a receiver: builders turn keys and flags into
 * framed messages, FrameReader cuts frames back out of a byte stream, and the payload decoders
 * read their fields. Expected frames are literal bytes, so an encoder error cannot hide behind a
 * matching decoder error. A frame is 6 bytes of sync, class, id and length, then the payload and 2
 * checksum bytes, which gives the offsets used throughout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gnss/ubx/conf/conf.h"
#include "gnss/ubx/frame.h"
#include "gnss/ubx/frame_reader.h"
#include "gnss/ubx/payloads.h"
#include "gnss/ubx/tables.h"

namespace velkarin::gnss::ubx {
namespace {

// Reports a failed encoding but returns empty bytes, so the calling test goes on to its own
// checks.
Bytes Frame(UBXMessage& m) {
  auto bytes = m.ToBytes();
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : Bytes{};
}

TEST(UbxFrame, GoldenUseOsnmaFrameForBothLayerSets) {
  auto m = MakeValSetCfgGalUseOSNMAMessage(true);
  EXPECT_EQ(Frame(*m), (Bytes{0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x00, 0x07, 0x00, 0x00, 0x05, 0x00, 0x35, 0x10,
                              0x01, 0xEB, 0x3A}));
  // Changing the layers from 7 to 1 takes 6 off CK_A (EB to E5). CK_B sums the running CK_A, and
  // the layer byte is counted in 8 of those sums, so it drops by 48 (3A to 0A).
  m->Payload.Layers = kLayerRam;
  const Bytes ram = Frame(*m);
  ASSERT_EQ(ram.size(), 17u);
  EXPECT_EQ(ram[7], 0x01);
  EXPECT_EQ(ram[15], 0xE5);
  EXPECT_EQ(ram[16], 0x0A);
}

TEST(UbxFrame, EmptyPollsCarryTheirChecksums) {
  // With no payload the checksum covers four bytes: 01+64 gives CK_A 65, and CK_B is 01+65+65+65 =
  // 130 hex, kept as 30.
  EXPECT_EQ(BuildFrame(0x01, 0x64, {}), (Bytes{0xB5, 0x62, 0x01, 0x64, 0x00, 0x00, 0x65, 0x30}));
  EXPECT_EQ(BuildFrame(0x27, 0x0A, {}), (Bytes{0xB5, 0x62, 0x27, 0x0A, 0x00, 0x00, 0x31, 0xBA}));
}

TEST(UbxFrame, EachBuilderWritesItsKeyAndFlagOnAllLayers) {
  struct Case {
    std::unique_ptr<UBXValMessage> (*build)(bool);
    std::uint32_t key;
  };
  const Case cases[] = {
      {MakeValSetCfgGalUseOSNMAMessage, 0x10350005},        {MakeValSetCfgGalOsnmaTimesyncMessage, 0x10350009},
      {MakeValSetCfgNavspgOnlyAuthdataMessage, 0x101100DD}, {MakeValSetCfgNav2NavspgOnlyAuthdataMessage, 0x10170003},
      {MakeValSetCfgNavspgAckAidingMessage, 0x10110025},
  };
  for (const auto& c : cases) {
    for (bool flag : {true, false}) {
      auto m = c.build(flag);
      const Bytes f = Frame(*m);
      // The size is asserted because the fixed offsets below would otherwise read past the end. 17
      // is 6 + 9 + 2, and the 9 are 4 bytes of version, layers and reserved, 4 of key and 1 of
      // value.
      ASSERT_EQ(f.size(), 17u) << std::hex << c.key;
      EXPECT_EQ(f[4], 9);
      EXPECT_EQ(f[7], 7);
      // Keys travel low byte first: 05 00 35 10 is 0x10350005. The cast keeps the top byte's shift
      // unsigned.
      const std::uint32_t key = f[10] | f[11] << 8 | f[12] << 16 | static_cast<std::uint32_t>(f[13]) << 24;
      EXPECT_EQ(key, c.key);
      EXPECT_EQ(f[14], flag ? 1 : 0);
    }
  }
}

TEST(UbxFrame, ValSetLengthsAndRepeatedEncoding) {
  auto empty = NewUBXValSetMessage(kLayerRam);
  EXPECT_EQ(Frame(*empty).size(), 12u);
  EXPECT_EQ(empty->GetHeader().Length, 4);

  const std::uint32_t keys[] = {0x20910232, 0x20910233};
  auto two = MakeValSetCfgMsgoutMessage(keys);
  const Bytes first = Frame(*two);
  // 4 fixed bytes plus 5 for each of the two keys. The values therefore sit at offsets 14 and 19,
  // each after its own key.
  EXPECT_EQ(two->GetHeader().Length, 14);
  EXPECT_EQ(first[7], kLayerRam | kLayerBbr);
  EXPECT_EQ(first[14], 0x01);
  EXPECT_EQ(first[19], 0x01);
  EXPECT_EQ(Frame(*two), first);  // the length is recomputed, not added to

  // No keys still gives a well-formed frame with the fixed 4 bytes and the layers set.
  auto none = MakeValSetCfgMsgoutMessage({});
  EXPECT_EQ(Frame(*none).size(), 12u);
  EXPECT_EQ(none->Payload.Layers, kLayerRam | kLayerBbr);
}

TEST(UbxFrame, ConstellationPairTakesTheFlagForBothKeys) {
  auto m = NewUBXValSetMessage(kLayerRam);
  const std::uint8_t a[4] = {0x21, 0x00, 0x31, 0x10};
  const std::uint8_t b[4] = {0x07, 0x00, 0x31, 0x10};
  // The two keys are passed in wire order and copied as they are, each followed by the flag, here
  // 0.
  SetGNSSConstellation(*m, false, a, b);
  EXPECT_EQ(m->Payload.Keys, (Bytes{0x21, 0x00, 0x31, 0x10, 0x00, 0x07, 0x00, 0x31, 0x10, 0x00}));
}

TEST(UbxFrame, DebugPrintsEachStep) {
  auto m = MakeValSetCfgGalUseOSNMAMessage(true);
  m->Debug = true;
  ::testing::internal::CaptureStdout();
  (void)m->ToBytes();
  // The first dump ends before the checksum and the last includes it. The text is compared
  // exactly, line breaks included.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "DEBUG: Message before checksum: B562068A0900000700000500351001\n"
            "DEBUG: Calculated checksum: CK_A=EB, CK_B=3A\n"
            "DEBUG: Final message: B562068A0900000700000500351001EB3A\n");
}

TEST(UbxTables, InfoCodesAndLookups) {
  EXPECT_EQ(MGAAckInfoCodeString(0), "accepted the data");
  EXPECT_EQ(MGAAckInfoCodeString(1), "receiver does not know the time (send UBX-MGA-INI-TIME_UTC first)");
  EXPECT_EQ(MGAAckInfoCodeString(6), "message type is unknown");
  // A code outside the table gives a text with its number instead of an empty string.
  EXPECT_EQ(MGAAckInfoCodeString(7), "unknown infoCode 7");
  EXPECT_EQ(ReceiverModels.at("max-m10s"), 5);
  EXPECT_EQ(ReceiverModels.size(), 9u);
  EXPECT_EQ(ConstellationMasks.at("glonass"), 32);
  EXPECT_EQ(CfgMessageNames.at(0x8B), "valget");
  EXPECT_EQ(AckPayloadLengths.at({0x05, 0x00}), 2u);
}

TEST(UbxConf, SignalTablesWithoutAConstellation) {
  using namespace conf;
  EXPECT_EQ(SignalConfigKeys.size(), 18u);
  EXPECT_EQ(SignalConfigKeysWithoutGlonass.size(), 16u);
  EXPECT_FALSE(SignalConfigKeysWithoutGlonass.contains("glonass_l1"));
  EXPECT_FALSE(SignalConfigKeysWithoutGlonass.contains("glonass_l2"));
  EXPECT_TRUE(SignalConfigKeysWithoutGlonass.contains("gps_l5_override_health"));
  const auto no_qzss = signalsWithoutConstellation(SignalConfigKeys, "qzss");
  // 18 signals less the three of QZSS; GLONASS above takes away two and leaves 16.
  EXPECT_EQ(no_qzss.size(), 15u);
  EXPECT_FALSE(no_qzss.contains("qzss_l5"));
  // A name that matches no signal leaves the table unchanged.
  EXPECT_EQ(signalsWithoutConstellation(SignalConfigKeys, "mars"), SignalConfigKeys);
  EXPECT_FALSE(ReducedConstellationEnableKeys.contains("qzss"));
  EXPECT_EQ(ReducedConstellationEnableKeys.size(), 5u);
  EXPECT_TRUE(SignalConfigKeysWithoutGlonass.contains("qzss_l1ca"));
  EXPECT_EQ(MakeCfgMsgout(0x20910232), (Bytes{0x32, 0x02, 0x91, 0x20, 0x01}));
}

TEST(UbxFrameReader, SkipsNoiseAndBadChecksumsAndResynchronises) {
  FrameReader reader;
  Bytes good = BuildFrame(0x05, 0x01, Bytes{0x06, 0x8A});
  Bytes bad = good;
  // Flips only the last checksum byte, so the frame is well formed in everything else.
  bad.back() ^= 0xFF;
  Bytes stream = {'$', 'G', 'P', 0xB5, 0x00};
  stream.insert(stream.end(), bad.begin(), bad.end());
  // A false sync pair whose length would swallow the real frame.
  stream.insert(stream.end(), {0xB5, 0x62, 0x01, 0x02, 0x03});
  // The false header's length takes 03 and the B5 that starts this frame, giving 0xB503 or 46339
  // bytes, far more than the stream holds. The frame comes out only if the reader gives up that
  // candidate and searches again from inside it.
  stream.insert(stream.end(), good.begin(), good.end());
  // Fed byte by byte: frames split anywhere still come out whole.
  std::vector<UBXGenericMessage> got;
  for (auto b : stream) {
    reader.Feed(std::span(&b, 1));
    while (auto m = reader.Next()) got.push_back(*m);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header.Class, 0x05);
  EXPECT_EQ(got[0].Payload, (Bytes{0x06, 0x8A}));
  EXPECT_GE(reader.Dropped(), 1u);
}

TEST(UbxPayloads, ShortPayloadsAreRefusedAndCountsBoundedByLength) {
  // Too short a payload yields no value rather than a half-filled struct: NAV-PVT, for instance,
  // has 92 bytes and gets 91 here.
  EXPECT_FALSE(DecodeMGAAck(Bytes(7)).has_value());
  EXPECT_FALSE(DecodeNavPvt(Bytes(91)).has_value());
  EXPECT_FALSE(DecodeNavTimeUTC(Bytes(19)).has_value());
  EXPECT_FALSE(DecodeNavTimeTrusted(Bytes(39)).has_value());
  EXPECT_FALSE(DecodeSecOsnma(Bytes(19)).has_value());
  EXPECT_FALSE(DecodeMonVer(Bytes(39)).has_value());

  // An 8-byte head and one 16-byte signal block. The count has to be limited to what fits, (24 -
  // 8) / 16 = 1, or the decoder would read past the end.
  Bytes sig(8 + 16, 0);
  sig[5] = 200;  // claims 200 signals, holds one
  EXPECT_EQ(DecodeNavSig(sig)->Sigs.size(), 1u);
  Bytes sec(4, 0);
  sec[0] = 2;
  sec[3] = 9;  // nine centre frequencies claimed, none present
  EXPECT_TRUE(DecodeSecSig(sec)->CenterFreqs.empty());
}

TEST(UbxPayloads, SecOsnmaBitFields) {
  // 20 fixed bytes plus 4 for each of the two satellites.
  Bytes p(28, 0);
  p[2] = 1 | 2 << 1;      // OSNMA on, two satellites
  // The difference is a signed 4-bit number in the high half of the byte, so 0xF has to be
  // sign-extended to -1 and not read as 15.
  p[3] = 1 | 0xF << 4;    // time sync on, difference -1
  p[4] = 0x08;            // wrongMaclt
  p[8] = 0x05;            // DSM status
  p[16] = 0x01;           // one authenticated
  // Low byte first this is 0x8003: the IODE in the low bits and the authenticated flag in the top
  // bit. The second entry, 0x0004, has that bit clear.
  p[20] = 0x03, p[21] = 0x80, p[22] = 11;  // IODE 3, authenticated, SV 11
  p[24] = 0x04, p[25] = 0x00, p[26] = 12;
  const auto s = DecodeSecOsnma(p);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->OsnmaEnabled);
  EXPECT_EQ(s->NumberSVs, 2);
  EXPECT_EQ(s->TimSyncReqDiff, -1);
  EXPECT_TRUE(s->WrongMaclt);
  EXPECT_FALSE(s->NoData);
  EXPECT_EQ(s->DSMAuthStatus, 5);
  EXPECT_EQ(s->AuthSVs, 1);
  ASSERT_EQ(s->SVAuth.size(), 2u);
  EXPECT_EQ(s->SVAuth[0], (UBXSecOsnmaSVAuth{3, 0, true, 11}));
  EXPECT_EQ(s->SVAuth[1], (UBXSecOsnmaSVAuth{4, 0, false, 12}));
}

TEST(UbxPayloads, MonVerModelIsLowerCased) {
  Bytes p(40 + 60, 0);
  const std::string ext = "MOD=MAX-M10S";
  // Extensions are 30 bytes each after the 40 fixed ones, so offset 70 is the second. The first
  // stays blank, and the model has to be found behind it.
  std::copy(ext.begin(), ext.end(), p.begin() + 70);
  const auto v = DecodeMonVer(p);
  ASSERT_TRUE(v);
  EXPECT_EQ(MonVerModel(*v), "max-m10s");
  EXPECT_EQ(MonVerModel(UBXMonVerPayload{}), "");
}

}  // namespace
}  // namespace velkarin::gnss::ubx
