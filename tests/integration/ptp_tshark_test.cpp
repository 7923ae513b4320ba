// What the agent sends, as Wireshark's dissector reads it: our templates go
// through text2pcap as UDP datagrams and tshark prints their fields.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <span>
#include <string>
#include <vector>

#include "ptp/common/messages.h"
#include "ptp/server_support.h"
#include "support/process.h"

namespace velkarin::integration {
namespace {

using namespace velkarin::ptp;

const PortIDField kOwn{{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x12, 0x34, 0x56}}, 1};
const PortIDField kMaster{{{0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x01}}, 1};

// One tshark line of tab-separated fields per datagram.
std::vector<std::string> Dissect(const TempDir& dir, std::span<const std::uint8_t> bytes, int port,
                                 const std::vector<std::string>& fields) {
  std::string dump;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) dump += fmt::format("{}{:06x}", i == 0 ? "" : "\n", i);
    dump += fmt::format(" {:02x}", bytes[i]);
  }
  dir.Write("msg.txt", dump + "\n");
  auto made = RunToEnd({"/usr/bin/text2pcap", {"-q", "-u", fmt::format("40000,{}", port), dir.File("msg.txt"),
                                               dir.File("msg.pcap")},
                        dir.path(), {}, {}});
  EXPECT_EQ(made.status, 0) << made.err;
  std::vector<std::string> args = {"-r", dir.File("msg.pcap"), "-T", "fields", "-E", "separator=,"};
  for (const auto& f : fields) args.insert(args.end(), {"-e", f});
  auto shown = RunToEnd({"/usr/bin/tshark", args, dir.path(), {{"HOME", dir.path()}}, {}});
  EXPECT_EQ(shown.status, 0) << shown.err;
  return Lines(shown.out);
}

TEST(PtpTshark, TemplatesShowTheirFields) {
  TempDir dir;
  const MessageOrigin origin{kVersion2008, 4, kOwn, 17};
  const std::vector<std::string> header = {"ptp.v2.messagetype", "ptp.v2.messagelength", "ptp.v2.domainnumber",
                                           "ptp.v2.flags",       "ptp.v2.controlfield",  "ptp.v2.logmessageperiod",
                                           "ptp.v2.sequenceid",  "ptp.v2.clockidentity"};
  EXPECT_EQ(Dissect(dir, MakeDelayRequest(origin, true).Encode(), 319, header),
            std::vector<std::string>{"0x01,44,4,0x043c,1,127,17,0x001b21fffe123456"});
  EXPECT_EQ(Dissect(dir, MakePDelayRequest(origin, false).Encode(), 319, header),
            std::vector<std::string>{"0x02,54,4,0x003c,1,127,17,0x001b21fffe123456"});

  const std::vector<std::string> tlv = {"ptp.v2.messagetype", "ptp.v2.messagelength", "ptp.v2.sig.tlv.tlvType",
                                        "ptp.v2.sig.tlv.messageType", "ptp.v2.sig.tlv.logInterMessagePeriod",
                                        "ptp.v2.sig.tlv.durationField"};
  RequestUnicastTransmissionTLV request;
  request.MessageType = kSync << 4;
  request.LogMessageInterval = -4;
  request.Duration = 600;
  EXPECT_EQ(Dissect(dir, EncodeRequest(origin, kMaster, request), 320, tlv),
            std::vector<std::string>{"0x0c,54,4,0x00,-4,600"});
  GrantUnicastTransmissionTLV grant;
  grant.MessageType = kAnnounce << 4;
  grant.LogMessageInterval = 1;
  grant.Duration = 300;
  grant.Suffix[1] = 1;
  EXPECT_EQ(Dissect(dir, EncodeGrant(origin, kMaster, grant), 320, tlv),
            std::vector<std::string>{"0x0c,56,5,0x0b,1,300"});
  CancelUnicastTransmissionTLV cancel;
  cancel.MessageType = kDelayResp << 4;
  EXPECT_EQ(Dissect(dir, EncodeCancel(origin, kAllPorts, cancel), 320,
                    {"ptp.v2.messagetype", "ptp.v2.messagelength", "ptp.v2.sig.tlv.tlvType",
                     "ptp.v2.sig.tlv.messageType"}),
            std::vector<std::string>{"0x0c,50,6,0x09"});
}

// What the master side itself sends, from a run on an in-memory network:
// each datagram as tshark reads it.
class PtpTsharkMaster : public ptp::testing::ServerFixture {
 protected:
  std::vector<std::string> Show(const platform::MemoryDatagram& d, const std::vector<std::string>& fields) {
    return Dissect(dir_, d.data, d.to.port, fields);
  }
  // The datagrams sent since `from` of one message type.
  std::vector<platform::MemoryDatagram> OfType(std::uint8_t type, std::size_t from = 0) {
    std::vector<platform::MemoryDatagram> out;
    auto sent = Sent();
    for (std::size_t i = from; i < sent.size(); ++i) {
      if (!sent[i].data.empty() && (sent[i].data[0] & 0x0F) == type) out.push_back(sent[i]);
    }
    return out;
  }
  TempDir dir_;
};

const std::vector<std::string> kMasterHeader = {"ptp.v2.messagetype", "ptp.v2.messagelength", "ptp.v2.domainnumber",
                                          "ptp.v2.flags",       "ptp.v2.controlfield",  "ptp.v2.logmessageperiod",
                                          "ptp.v2.sequenceid",  "ptp.v2.clockidentity"};

std::vector<std::string> WithFields(std::vector<std::string> fields, const std::vector<std::string>& more) {
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

TEST_F(PtpTsharkMaster, SyncAnnounceAndAnswersShowTheirFields) {
  using ptp::testing::kClientPort;
  auto config = ptp::testing::ServingConfig();
  config.serve_unicast = true;
  auto server = Make(config);
  server->InitialiseTessarin(true);
  Ticks(*server, 2049);  // the first multiple of 128 and 256 after the silent ticks

  auto syncs = OfType(kSync);
  ASSERT_EQ(syncs.size(), 1u);
  const auto sync_origin = std::to_string(ptp::testing::kClockStart / 1'000'000'000);
  EXPECT_EQ(Show(syncs[0], WithFields(kMasterHeader, {"ptp.v2.sdr.origintimestamp.seconds"})),
            std::vector<std::string>{"0x00,44,24,0x0004,0,0,0,0x001b21fffe123456," + sync_origin});
  auto announces = OfType(kAnnounce);
  ASSERT_EQ(announces.size(), 1u);
  EXPECT_EQ(Show(announces[0], WithFields(kMasterHeader, {"ptp.v2.an.origincurrentutcoffset", "ptp.v2.an.priority1",
                                              "ptp.v2.an.grandmasterclockclass", "ptp.v2.an.grandmasterclockaccuracy",
                                              "ptp.v2.an.grandmasterclockvariance", "ptp.v2.an.priority2",
                                              "ptp.v2.an.grandmasterclockidentity", "ptp.v2.an.localstepsremoved",
                                              "ptp.v2.timesource"})),
            std::vector<std::string>{
                "0x0b,64,24,0x0004,5,1,0,0x001b21fffe123456,0,128,248,0xfe,65535,127,0x001b21fffe123456,1,0xa0"});

  std::size_t mark = Sent().size();
  auto request = MakeDelayRequest({kVersion2008, 24, kClientPort, 77}, false).Encode();
  server->HandleMessage(Inbound({request.begin(), request.end()}, ptp::testing::kClockStart + 3'000'000'123));
  auto answers = OfType(kDelayResp, mark);
  ASSERT_EQ(answers.size(), 1u);
  const auto at = std::to_string(ptp::testing::kClockStart / 1'000'000'000 + 3);
  EXPECT_EQ(Show(answers[0], WithFields(kMasterHeader, {"ptp.v2.dr.receivetimestamp.seconds", "ptp.v2.dr.receivetimestamp.nanoseconds",
                                            "ptp.v2.dr.requestingsourceportidentity", "ptp.v2.dr.requestingsourceportid"})),
            std::vector<std::string>{"0x09,54,24,0x0004,3,0,77,0x001b21fffe123456," + at +
                                     ",123,0x0242acfffe110002,1"});

  mark = Sent().size();
  auto pdelay = MakePDelayRequest({kVersion2008, 24, kClientPort, 78}, false).Encode();
  server->HandleMessage(Inbound({pdelay.begin(), pdelay.end()}, ptp::testing::kClockStart + 3'000'000'123, 0,
                                {ptp::testing::kClientIP, 319, {}}));
  // A Pdelay_Resp is the Delay_Resp template retyped: it keeps its control
  // field and interval, which receivers ignore.
  auto peer = OfType(kPDelayResp, mark);
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(Show(peer[0], WithFields(kMasterHeader, {"ptp.v2.pdrs.requestreceipttimestamp.seconds",
                                         "ptp.v2.pdrs.requestreceipttimestamp.nanoseconds",
                                         "ptp.v2.pdrs.requestingportidentity", "ptp.v2.pdrs.requestingsourceportid"})),
            std::vector<std::string>{"0x03,54,24,0x0004,3,0,78,0x001b21fffe123456," + at +
                                     ",123,0x0242acfffe110002,1"});

  const std::vector<std::string> tlv = {"ptp.v2.messagetype", "ptp.v2.sig.tlv.tlvType", "ptp.v2.sig.tlv.messageType",
                                        "ptp.v2.sig.tlv.logInterMessagePeriod", "ptp.v2.sig.tlv.durationField",
                                        "ptp.v2.sig.tlv.renewalInvited", "ptp.v2.sig.targetportidentity"};
  RequestUnicastTransmissionTLV ask;
  ask.MessageType = kSync << 4;
  ask.LogMessageInterval = 1;
  ask.Duration = 300;
  mark = Sent().size();
  auto ask_bytes = EncodeRequest({kVersion2008, 24, kClientPort, 5}, ptp::testing::kMasterPort, ask);
  server->HandleMessage(Inbound({ask_bytes.begin(), ask_bytes.end()}, ptp::testing::kClockStart));
  server->Drain();
  auto grants = OfType(kSignalling, mark);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(Show(grants[0], tlv), std::vector<std::string>{"0x0c,5,0x00,1,300,1,0x0242acfffe110002"});

  CancelUnicastTransmissionTLV cancel;
  cancel.MessageType = kSync << 4;
  mark = Sent().size();
  auto cancel_bytes = EncodeCancel({kVersion2008, 24, kClientPort, 6}, ptp::testing::kMasterPort, cancel);
  server->HandleMessage(Inbound({cancel_bytes.begin(), cancel_bytes.end()}, ptp::testing::kClockStart));
  server->Drain();
  auto acks = OfType(kSignalling, mark);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(Show(acks[0], {"ptp.v2.messagetype", "ptp.v2.sig.tlv.tlvType", "ptp.v2.sig.tlv.messageType",
                           "ptp.v2.sig.targetportidentity"}),
            std::vector<std::string>{"0x0c,7,0x00,0x0242acfffe110002"});
}

}  // namespace
}  // namespace velkarin::integration
