// What the agent sends, as Wireshark's dissector reads it: our templates go
// through text2pcap as UDP datagrams and tshark prints their fields.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <span>
#include <string>
#include <vector>

#include "ptp/common/messages.h"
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

}  // namespace
}  // namespace velkarin::integration
