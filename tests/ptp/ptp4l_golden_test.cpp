// ptp4l's own datagrams (tests/ptp/ptp4l_captures.txt) decode to the fields
// ptp4l was configured with and re-encode byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ptp/common/messages.h"
#include "ptp_test_support.h"

namespace velkarin::ptp {
namespace {

using testing::Capture;
using testing::FindCapture;
using testing::LoadCaptures;

const ClockIDField kMaster{{0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x01}};
const ClockIDField kSlave{{0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x02}};

// Decodes the record its type names and encodes it again; the record's
// bytes must come back unchanged.
template <class R>
void ExpectRoundTrip(const Capture& c) {
  R record;
  ASSERT_TRUE(record.Decode(c.bytes)) << c.mode;
  const auto again = record.Encode();
  EXPECT_EQ(std::vector<std::uint8_t>(again.begin(), again.end()),
            std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.begin() + R::kSize))
      << c.mode << " type " << int(c.bytes[0]);
}

TEST(Ptp4lCaptures, EveryDatagramReencodesByteExact) {
  const auto captures = LoadCaptures();
  ASSERT_GE(captures.size(), 20u);
  for (const auto& c : captures) {
    HeaderField h;
    ASSERT_TRUE(h.Decode(c.bytes));
    EXPECT_TRUE(h.ValidateHeader().ok());
    EXPECT_EQ(h.MessageLength, c.bytes.size()) << c.mode << " type " << int(h.GetType());
    switch (h.GetType()) {
      case kSync: ExpectRoundTrip<SyncMessage>(c); break;
      case kDelayReq: ExpectRoundTrip<DelayRequestMessage>(c); break;
      case kPDelayReq: ExpectRoundTrip<PDelayRequestMessage>(c); break;
      case kPDelayResp: ExpectRoundTrip<PDelayResponseMessage>(c); break;
      case kFollowUp: ExpectRoundTrip<FollowUpMessage>(c); break;
      case kDelayResp: ExpectRoundTrip<DelayResponseMessage>(c); break;
      case kPDelayRespFollowUp: ExpectRoundTrip<PDelayResponseFollowUpMessage>(c); break;
      case kAnnounce: ExpectRoundTrip<AnnounceMessage>(c); break;
      case kSignalling: ExpectRoundTrip<SignallingMessage>(c); break;
      case kManagement: ExpectRoundTrip<HeaderField>(c); break;
      default: ADD_FAILURE() << "unexpected type " << int(h.GetType());
    }
  }
}

TEST(Ptp4lCaptures, HeaderFieldTable) {
  struct Row {
    std::string mode;
    std::uint8_t type;
    std::uint8_t domain;
    std::array<std::uint8_t, 2> flags;
    std::uint8_t control;
    std::int8_t interval;
    ClockIDField sender;
  };
  const std::vector<Row> rows = {
      {"e2e", kAnnounce, 24, {0x00, 0x00}, 5, 0, kMaster},
      {"e2e", kSync, 24, {0x02, 0x00}, 0, 0, kMaster},
      {"e2e", kFollowUp, 24, {0x00, 0x00}, 2, 0, kMaster},
      {"e2e", kDelayReq, 24, {0x00, 0x00}, 1, kNoInterval, kSlave},
      {"e2e", kDelayResp, 24, {0x00, 0x00}, 3, 0, kMaster},
      {"p2p", kPDelayReq, 24, {0x00, 0x00}, 5, kNoInterval, kSlave},
      {"p2p", kPDelayResp, 24, {0x02, 0x00}, 5, kNoInterval, kMaster},
      {"unicast", kSync, 24, {0x06, 0x00}, 0, kNoInterval, kMaster},
      {"unicast", kDelayReq, 24, {0x04, 0x00}, 1, kNoInterval, kSlave},
      {"management", kManagement, 24, {0x00, 0x00}, 4, kNoInterval, kSlave},
  };
  for (const auto& row : rows) {
    const Capture c = FindCapture(row.mode, row.type);
    ASSERT_FALSE(c.bytes.empty()) << row.mode << " " << int(row.type);
    HeaderField h;
    ASSERT_TRUE(h.Decode(c.bytes));
    EXPECT_EQ(h.DomainNumber, row.domain) << row.mode << " " << int(row.type);
    EXPECT_EQ(h.FlagField, row.flags) << row.mode << " " << int(row.type);
    EXPECT_EQ(h.Control, row.control) << row.mode << " " << int(row.type);
    EXPECT_EQ(h.LogMessageInterval, row.interval) << row.mode << " " << int(row.type);
    EXPECT_EQ(h.SourcePortIdentity.ClockIdentity, row.sender) << row.mode << " " << int(row.type);
    EXPECT_EQ(h.SourcePortIdentity.PortNumber, 1);
  }
}

TEST(Ptp4lCaptures, AnnounceFields) {
  AnnounceMessage a;
  ASSERT_TRUE(a.Decode(FindCapture("e2e", kAnnounce).bytes));
  EXPECT_EQ(a.GrandmasterPriority1, 100);
  EXPECT_EQ(a.GrandmasterPriority2, 128);
  EXPECT_EQ(a.GrandmasterClockQuality.ClockClass, 248);
  EXPECT_EQ(a.GrandmasterClockQuality.ClockAccuracy, 0xFE);
  EXPECT_EQ(a.GrandmasterClockQuality.OffsetScaledLogVariance, 0xFFFF);
  EXPECT_EQ(a.GrandmasterIdentity, kMaster);
  EXPECT_EQ(a.CurrentUtcOffset, 37);
  EXPECT_EQ(a.StepsRemoved, 0);
  EXPECT_EQ(a.TimeSource, 0xA0);
  EXPECT_EQ(a.GetBMCSet().ClockId, kMaster.Id);
}

TEST(Ptp4lCaptures, ResponsesNameTheRequester) {
  DelayResponseMessage resp;
  ASSERT_TRUE(resp.Decode(FindCapture("e2e", kDelayResp).bytes));
  EXPECT_EQ(resp.RequestingPortIdentity, (PortIDField{kSlave, 1}));
  PDelayResponseFollowUpMessage follow;
  ASSERT_TRUE(follow.Decode(FindCapture("p2p", kPDelayRespFollowUp).bytes));
  EXPECT_EQ(follow.RequestingPortIdentity, (PortIDField{kSlave, 1}));
}

TEST(Ptp4lCaptures, UnicastSignallingWalksToItsTLVs) {
  auto tlvs_of = [](const Capture& c) {
    SignallingMessage s;
    EXPECT_TRUE(s.Decode(c.bytes));
    std::vector<RequestUnicastTransmissionTLV> out;
    WalkTLVs(c.bytes, s.Hdr.MessageLength, [&](const TLVView& v) {
      RequestUnicastTransmissionTLV r;
      EXPECT_TRUE(r.Decode(v.Bytes));
      out.push_back(r);
      return true;
    });
    return out;
  };
  // The slave's 64-byte Signalling asks for Sync and Delay_Resp at once.
  const auto two = tlvs_of(FindCapture("unicast", kSignalling, 64));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].TlvType, kRequestUnicastTransmission);
  EXPECT_EQ(two[0].MessageType >> 4, kSync);
  EXPECT_EQ(two[0].Duration, 3600u);
  EXPECT_EQ(two[1].MessageType >> 4, kDelayResp);

  const auto request = tlvs_of(FindCapture("unicast", kSignalling, 54));
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].MessageType >> 4, kAnnounce);

  const Capture grant_capture = FindCapture("unicast", kSignalling, 56);
  SignallingMessage s;
  ASSERT_TRUE(s.Decode(grant_capture.bytes));
  GrantUnicastTransmissionTLV grant;
  ASSERT_TRUE(grant.Decode(std::span(grant_capture.bytes).subspan(44)));
  EXPECT_EQ(grant.TlvType, kGrantUnicastTransmission);
  EXPECT_EQ(grant.MessageType >> 4, kAnnounce);
  EXPECT_EQ(grant.Duration, 3600u);
  EXPECT_EQ(grant.Suffix[1] & 1, 1);
  EXPECT_EQ(s.TargetPortIdentity, (PortIDField{kSlave, 1}));
}

}  // namespace
}  // namespace velkarin::ptp
