/*
 * Checks the PTP wire codec without a socket or a clock: header fields, identities, timestamps,
 * whole records, the signalling templates, the walk over TLVs and the ordering of data sets.
 * Expected bytes are written out as hex, so encoders are held to fixed text and not merely to
 * their own decoders. Decoding is then run over the encoded bytes to show that both directions
 * agree. The BMC tests build data sets by hand and read a positive result as the first argument
 * being better, a negative one as the second. The tests share only constants, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "discipline/statistics/interval_to_pps.h"
#include "ptp/common/messages.h"
#include "ptp_test_support.h"

// A namespace of its own: the tests of the folder compile together.
namespace velkarin::ptp::codec_test {
namespace {

using testing::FromHex;
using testing::ToHex;

// Only the low nibble of the version byte is judged, since the high one carries the minor version:
// 0x12 and 0xF2 both pass as version 2.
TEST(Header, ValidateAcceptsOnlyVersionNibbleTwo) {
  struct Case {
    std::uint8_t ver;
    std::string error;
  };
  // The error text names the nibble and not the byte, so 0x23 is reported as 3.
  const std::vector<Case> cases = {
      {0x02, ""},
      {0x12, ""},
      {0xF2, ""},
      {0x01, "invalid PTP version in message: 1"},
      {0x03, "invalid PTP version in message: 3"},
      {0x23, "invalid PTP version in message: 3"},
  };
  for (const auto& c : cases) {
    HeaderField h;
    h.Ver = c.ver;
    auto status = h.ValidateHeader();
    // The byte is cast to int for the failure text, because a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(status.ok() ? "" : status.error(), c.error) << int(c.ver);
  }
}

// The type is masked out of its byte, so 0x1B gives 0x0B, which is 11, Announce. The interval is a
// base-2 logarithm of seconds and the rate its inverse: -3 means 2^-3 s between packets, so 8 per
// second, and 1 means one packet every 2 s, so 0.5.
TEST(Header, TypeIsTheLowNibbleAndPacketsPerSecondTheInterval) {
  HeaderField h;
  h.MessageType = 0x1B;
  EXPECT_EQ(h.GetType(), kAnnounce);
  h.LogMessageInterval = -3;
  EXPECT_EQ(h.PacketsPerSeconds(), 8.0);
  h.LogMessageInterval = 1;
  EXPECT_EQ(h.PacketsPerSeconds(), 0.5);
}

// The text form is the eight identity bytes as upper-case hex in braces, then the port in decimal.
// Leading zeros stay, so an all-zero identity still prints sixteen digits.
TEST(Identities, PortIdentityText) {
  EXPECT_EQ(PortIDField{}.String(), "{0000000000000000}:0");
  EXPECT_EQ((PortIDField{{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11}}, 65535}).String(),
            "{AABBCCDDEEFF0011}:65535");
  EXPECT_EQ((PortIDField{{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x12, 0x34, 0x56}}, 1}).String(), "{001B21FFFE123456}:1");
}

TEST(Timestamp, UpperSecondsAreNotReadAndNanosecondsCarry) {
  // The first member holds the upper 16 bits of the 48-bit seconds. Were it read, the 1 here would
  // add 2^32 seconds to the result.
  TimestampField t{1, 1'700'000'000, 5};
  EXPECT_EQ(t.Time().UnixNanos(), 1'700'000'000LL * 1'000'000'000 + 5);
  // A nanosecond field above one second is accepted and carried: 10 s plus 1,500,000,000 ns gives
  // 11.5 s.
  TimestampField carry{0, 10, 1'500'000'000};
  EXPECT_EQ(carry.Time().UnixNanos(), 11'500'000'000LL);
  const auto back = TimestampField::FromTime(base::WallTime::FromUnixNanos(1'700'000'000'123'456'789LL));
  EXPECT_EQ(back, (TimestampField{0, 1'700'000'000, 123'456'789}));
  EXPECT_EQ(Int64ToTime(42).UnixNanos(), 42);
}

// An interval of -1 is 2^-1 s, so 500 ms. Both -8 and 8 come back as a zero duration, so a caller
// has to be ready for zero before using the result as a period.
TEST(Conversions, IntervalToDurationIsTheSharedOne) {
  EXPECT_EQ(discipline::IntervalToDuration(-1), base::kMillisecond * 500);
  EXPECT_EQ(discipline::IntervalToDuration(-8), base::Duration{0});
  EXPECT_EQ(discipline::IntervalToDuration(8), base::Duration{0});
  EXPECT_EQ(GetMessageTypeForTLV(0), "Sync");
  EXPECT_EQ(GetMessageTypeForTLV(9), "Delay Response");
  EXPECT_EQ(GetMessageTypeForTLV(11), "Announce");
  EXPECT_EQ(GetMessageTypeForTLV(1), "Other type: 1");
}

TEST(Decode, EveryRecordFailsWhenShortAndIgnoresTheRest) {
  // The filler is nonzero and the buffer longer than any record checked here, so a byte that
  // Encode drops or clears shows up as a difference from 0x5A.
  const std::vector<std::uint8_t> long_buffer(200, 0x5A);
  // The record is passed by value only to give the lambda its type; R::kSize then supplies the
  // limits. One byte less than kSize has to fail, while 200 bytes have to succeed with the surplus
  // ignored.
  auto check = [&](auto record) {
    using R = decltype(record);
    EXPECT_FALSE(record.Decode(std::span(long_buffer).first(R::kSize - 1))) << R::kSize;
    EXPECT_TRUE(record.Decode(long_buffer)) << R::kSize;
    const auto bytes = record.Encode();
    // The round trip covers all kSize bytes, reserved ones included, so a record has to keep even
    // the fields it gives no meaning to.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
              std::vector<std::uint8_t>(long_buffer.begin(), long_buffer.begin() + R::kSize));
  };
  check(HeaderField{});
  check(SyncMessage{});
  check(DelayRequestMessage{});
  check(PDelayRequestMessage{});
  check(FollowUpMessage{});
  check(DelayResponseMessage{});
  check(PDelayResponseMessage{});
  check(PDelayResponseFollowUpMessage{});
  check(AnnounceMessage{});
  check(SignallingMessage{});
  check(RequestUnicastTransmissionTLV{});
  check(GrantUnicastTransmissionTLV{});
  check(CancelUnicastTransmissionTLV{});
  check(AcknowledgeCancelUnicastTransmissionTLV{});
  // These two sizes are pinned as plain numbers because the checks above use kSize itself and
  // would pass with a wrong one. Announce is the 34-byte header plus 30, Delay_Resp the header
  // plus a 10-byte timestamp and a 10-byte port identity.
  EXPECT_EQ(AnnounceMessage::kSize, 64u);
  EXPECT_EQ(DelayResponseMessage::kSize, 54u);
}

// Two distinct identities, so that a template which swapped source and target would give different
// hex.
const PortIDField kOwnPort{{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x12, 0x34, 0x56}}, 1};
const PortIDField kMasterPort{{{0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x01}}, 1};

TEST(Templates, RequestForAnnounceMatchesTheWireExample) {
  const MessageOrigin origin{kVersion2008, 0, kOwnPort, 7};
  RequestUnicastTransmissionTLV tlv;
  // The message type sits in the upper nibble of its TLV byte: 11 << 4 is 0xB0, the b0 in the
  // expected hex.
  tlv.MessageType = kAnnounce << 4;
  tlv.LogMessageInterval = 1;
  tlv.Duration = 600;
  // The length is 44 bytes of signalling record plus a 10-byte TLV, 54 or 0x36. The sequence
  // number 7 appears as 0007 after the source port, and the duration 600 as 00000258.
  const auto bytes = EncodeRequest(origin, kMasterPort, tlv);
  // Header: type 12, version 2, length 54, domain 0, flags 04 3C, control 5,
  // interval 7F; then the target; then the TLV.
  EXPECT_EQ(ToHex(bytes),
            "0c0200360000043c000000000000000000000000001b21fffe12345600010007057f"
            "020000fffe0000010001"
            "00040006b00100000258");
  SignallingMessage decoded;
  ASSERT_TRUE(decoded.Decode(bytes));
  EXPECT_EQ(decoded.Hdr.MessageType, kSignalling);
  EXPECT_EQ(decoded.Hdr.MessageLength, 54);
  EXPECT_EQ(decoded.Hdr.FlagField, (std::array<std::uint8_t, 2>{0x04, 0x3C}));
  EXPECT_EQ(decoded.Hdr.Control, 5);
  EXPECT_EQ(decoded.Hdr.LogMessageInterval, kNoInterval);
  EXPECT_EQ(decoded.TargetPortIdentity, kMasterPort);
  // The TLV starts at offset 44, right behind the target port identity.
  EXPECT_EQ(ToHex(std::span(bytes).subspan(44)), "00040006b00100000258");
}

TEST(Templates, SignallingSizesAndClientRequests) {
  const MessageOrigin origin{kVersion2019, 4, kOwnPort, 0x1234};
  // Each size is the 44-byte signalling record plus the TLV: 12 bytes for a grant, 6 for a cancel
  // or its acknowledgement.
  EXPECT_EQ(EncodeGrant(origin, kMasterPort, {}).size(), 56u);
  EXPECT_EQ(EncodeCancel(origin, kAllPorts, {}).size(), 50u);
  EXPECT_EQ(EncodeAcknowledgeCancel(origin, kMasterPort, {}).size(), 50u);
  SignallingMessage cancel;
  ASSERT_TRUE(cancel.Decode(EncodeCancel(origin, kAllPorts, {})));
  EXPECT_EQ(cancel.Hdr.MessageLength, 50);
  EXPECT_EQ(cancel.Hdr.Ver, kVersion2019);
  EXPECT_EQ(cancel.TargetPortIdentity.String(), "{FFFFFFFFFFFFFFFF}:65535");

  // The length field 002c is 44, the second byte 12 is the 2019 version, 04 the domain and 1234
  // the sequence number. The timestamp at the end stays zero.
  const auto delay = MakeDelayRequest(origin, false).Encode();
  EXPECT_EQ(ToHex(delay),
            "0112002c0400003c000000000000000000000000001b21fffe12345600011234017f00000000000000000000");
  // The second argument selects unicast, which shows in the first flag byte; the multicast form
  // above has 00 there.
  EXPECT_EQ(MakeDelayRequest(origin, true).Hdr.FlagField[0], kFlagUnicast);
  const auto pdelay = MakePDelayRequest(origin, false).Encode();
  ASSERT_EQ(pdelay.size(), 54u);
  EXPECT_EQ(pdelay[0], kPDelayReq);
  // The length is big-endian on the wire. The shift binds tighter than the bitwise or, so this
  // joins the two bytes to 54.
  EXPECT_EQ(pdelay[2] << 8 | pdelay[3], 54);
  EXPECT_EQ(pdelay[32], 1);  // control
  // The 54-byte form decodes as the 44-byte record too.
  DelayRequestMessage received;
  // A receiver may therefore decode either kind of request as a DelayRequestMessage first and
  // branch on the type afterwards.
  EXPECT_TRUE(received.Decode(pdelay));
  EXPECT_EQ(received.Hdr.GetType(), kPDelayReq);
}

TEST(TLVWalk, BoundedByTheSmallerOfLengthAndDatagram) {
  const MessageOrigin origin{kVersion2008, 0, kOwnPort, 1};
  auto base = EncodeRequest(origin, kMasterPort, {});
  std::vector<std::uint8_t> two(base.begin(), base.end());
  // The second TLV is appended behind the encoder's back, so the header in the buffer still says
  // 54. That does no harm, as WalkTLVs takes the length as an argument and each case below passes
  // its own.
  const auto tlv = RequestUnicastTransmissionTLV{kRequestUnicastTransmission, 6, kSync << 4, -4, 600}.Encode();
  two.insert(two.end(), tlv.begin(), tlv.end());
  // Each TLV is noted as type, length field and bytes seen. The length field leaves out the 4
  // bytes of type and length, hence 6 beside 10. The callback returns true so that the walk goes
  // on to the next TLV.
  auto walk = [](std::span<const std::uint8_t> data, std::uint16_t length) {
    std::vector<std::string> seen;
    WalkTLVs(data, length, [&](const TLVView& v) {
      seen.push_back(fmt::format("{:04x}/{}/{}", v.Type, v.Length, v.Bytes.size()));
      return true;
    });
    return seen;
  };
  EXPECT_EQ(walk(two, 64), (std::vector<std::string>{"0004/6/10", "0004/6/10"}));
  // MessageLength says one TLV: the second is not read.
  EXPECT_EQ(walk(two, 54), (std::vector<std::string>{"0004/6/10"}));
  // MessageLength past the datagram: bounded by the datagram.
  EXPECT_EQ(walk(std::span(two).first(60), 64), (std::vector<std::string>{"0004/6/10"}));
  // A TLV whose length runs past the end ends the walk.
  two[44 + 3] = 0xFF;
  // The length field becomes 0x00FF, 255 bytes, where only 20 follow the record. The TLV is not
  // handed over cut short, and the intact one behind it is not reached.
  EXPECT_TRUE(walk(two, 64).empty());
  // Nothing after the record.
  EXPECT_TRUE(walk(std::span(two).first(44), 64).empty());
}

// The data-set comparison, one row per step of the order.
TEST(BMC, ComparisonTable) {
  // The reference set. The lambda below gives each rival a larger clock identity, so a rival whose
  // change had no effect would lose on identity with a result of 1; a row expecting -1 thus proves
  // that its field was compared.
  BMCSet base;
  base.ClockId = {1, 1, 1, 1, 1, 1, 1, 1};
  base.Priority1 = 128;
  base.Priority2 = 128;
  base.Quality = {248, 0xFE, 0xFFFF};
  auto other = [&](auto change) {
    BMCSet s = base;
    s.ClockId = {2, 2, 2, 2, 2, 2, 2, 2};
    change(s);
    return s;
  };
  struct Row {
    std::string name;
    BMCSet b;
    int expected;  // BMCSetCmp(base, b)
  };
  const std::vector<Row> rows = {
      {"priority1 beats a better class", other([](BMCSet& s) {
         // Class 6 is better than 248, yet the rival loses, because priority1 is compared before
         // the class and a lower value wins.
         s.Priority1 = 129;
         s.Quality.ClockClass = 6;
       }),
       1},
      {"class", other([](BMCSet& s) { s.Quality.ClockClass = 6; }), -1},
      {"accuracy", other([](BMCSet& s) { s.Quality.ClockAccuracy = 0x20; }), -1},
      {"variance", other([](BMCSet& s) { s.Quality.OffsetScaledLogVariance = 0x4E5D; }), -1},
      {"priority2", other([](BMCSet& s) { s.Priority2 = 127; }), -1},
      {"identity breaks the tie", other([](BMCSet&) {}), 1},
      {"local priority ignored", other([](BMCSet& s) { s.LocalPriority = 1; }), 1},
      {"same clock, steps 1 and 3", [&] {
         // This set keeps the clock identity of the base, which sends the comparison to the steps
         // removed instead of the data-set fields.
         BMCSet s = base;
         s.StepsRemoved = 3;
         return s;
       }(),
       0},
  };
  // The row for the same clock needs 1 step on the left side as well, so it is picked out by name.
  // Its expected results, 1 and -1, are given here, and the row's own number is not used. If you
  // rename the row, change all the name tests with it.
  for (const auto& row : rows) {
    BMCSet a = base;
    if (row.name == "same clock, steps 1 and 3") a.StepsRemoved = 1;
    EXPECT_EQ(BMCSetCmp(&a, &row.b), row.name == "same clock, steps 1 and 3" ? 1 : row.expected) << row.name;
    // With the arguments swapped the sign has to flip, otherwise the choice of master would depend
    // on the order in which candidates are compared.
    EXPECT_EQ(BMCSetCmp(&row.b, &a), row.name == "same clock, steps 1 and 3" ? -1 : -row.expected) << row.name;
  }
  EXPECT_EQ(BMCSetCmp(&base, &base), 0);
  BMCSet copy = base;
  EXPECT_EQ(BMCSetCmp(&base, &copy), 0);  // same clock, same steps, zero ports
  // A missing set loses to any present one, and two missing sets are equal, so a caller can start
  // a search with no best candidate.
  EXPECT_EQ(BMCSetCmp(&base, nullptr), 1);
  EXPECT_EQ(BMCSetCmp(nullptr, &base), -1);
  EXPECT_EQ(BMCSetCmp(nullptr, nullptr), 0);
}

// A difference of two or more steps decides at once with 1 or -1. Within one step the port
// identities decide, and these are all zero in the table, so 1 against 2 gives 0.
TEST(BMC, StepsRemovedTopologyRows) {
  auto with_steps = [](std::uint16_t steps) {
    BMCSet s;
    s.StepsRemoved = steps;
    return s;
  };
  struct Row {
    std::uint16_t a, b;
    int expected;
  };
  const std::vector<Row> rows = {
      {1, 3, 1}, {3, 1, -1}, {1, 2, 0}, {2, 1, 0}, {5, 5, 0},
      // 65535 + 1 must not wrap to 0 and beat everything.
      {65535, 0, -1}, {0, 65535, 1}, {65535, 65534, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(BMCSetCmp2(with_steps(r.a), with_steps(r.b)), r.expected) << r.a << "/" << r.b;
  }
  // Now the sets are one step apart or level, so the identities count. A result of 2 or -2 marks a
  // decision by topology, as opposed to 1 or -1 by distance.
  BMCSet a = with_steps(2), b = with_steps(1);
  a.Receiver.PortNumber = 1;  // A's receiver larger than its sender
  EXPECT_EQ(BMCSetCmp2(a, b), -2);
  BMCSet c = with_steps(1), d = with_steps(1);
  // With equal steps the smaller sender wins: d has port 0 and c has port 1, so c loses in either
  // argument order.
  c.Sender.PortNumber = 1;
  EXPECT_EQ(BMCSetCmp2(c, d), -2);
  EXPECT_EQ(BMCSetCmp2(d, c), 2);
}

// The clock identity comes from the header's source port and not from the grandmaster field, whose
// nines would show up here. Two senders relaying the same grandmaster therefore stay distinct
// candidates.
TEST(BMC, DataSetOfAnAnnounceUsesTheSendingClock) {
  AnnounceMessage a;
  a.Hdr.SourcePortIdentity = kMasterPort;
  a.GrandmasterIdentity.Id = {9, 9, 9, 9, 9, 9, 9, 9};
  a.GrandmasterPriority1 = 100;
  a.GrandmasterPriority2 = 110;
  a.GrandmasterClockQuality = {6, 0x21, 0x4E5D};
  a.StepsRemoved = 2;
  const BMCSet s = a.GetBMCSet();
  EXPECT_EQ(s.ClockId, kMasterPort.ClockIdentity.Id);
  EXPECT_EQ(s.Priority1, 100);
  EXPECT_EQ(s.Priority2, 110);
  EXPECT_EQ(s.Quality, a.GrandmasterClockQuality);
  EXPECT_EQ(s.StepsRemoved, 2);
  // The message supplies neither the sender and receiver ports nor a local priority. They stay at
  // their defaults, and a caller that needs them has to fill them in.
  EXPECT_EQ(s.Sender, PortIDField{});
  EXPECT_EQ(s.LocalPriority, 0);
}

}  // namespace
}  // namespace velkarin::ptp::codec_test
