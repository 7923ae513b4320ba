// An independent UBX decoder (ubxtool of the gpsd project) reads what we
// send and what the receiver stand-in answers: no checksum error, and the
// class, id, key and value it reports are the ones meant.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gnss/osnma/messages.h"
#include "gnss/ubx/conf/conf.h"
#include "gnss/ubx/frame.h"
#include "ubx_receiver/ubx_stand_in.h"

namespace velkarin::gnss {
namespace {

constexpr const char* kUbxtool = "/usr/bin/ubxtool";

// Writes the frames back to back into one temporary file, as they would follow each other on the
// wire, and returns what ubxtool prints about them.
std::string Decode(const std::vector<ubx::Bytes>& frames) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/velkarin-ubx-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  for (const auto& f : frames) EXPECT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  ::close(fd);
  std::string out;
  // 2>&1 merges the tool's error output into the text, so its complaints reach the checks and the
  // failure messages too.
  if (FILE* p = ::popen((std::string(kUbxtool) + " -f " + path + " -v 2 2>&1").c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  ::unlink(path);
  return out;
}

ubx::Bytes Frame(std::unique_ptr<ubx::UBXValMessage> m) { return *m->ToBytes(); }

TEST(UbxDecoderAgreement, OurFramesAndTheStandInsAnswersDecode) {
  ASSERT_EQ(::access(kUbxtool, X_OK), 0) << "ubxtool missing: run scripts/install-deps";
  // A named variable, because the span passed to the builder below needs an object to point to.
  const std::uint32_t sfrbx = ubx::conf::kCfgMsgoutUbxRxmSfrbxUart1;
  // A whole second, so the nanosecond field is zero. The arguments show up in the raw bytes
  // expected below: 18 leap seconds as 12 hex, accuracy 2 as 02,00, and the year 2025 as e9,07.
  const auto time = osnma::MGAINITimeUTCPayload(base::WallTime::FromUnixNanos(1'741'064'767'000'000'000), 18, 2);
  ASSERT_TRUE(time.ok());
  const std::vector<ubx::Bytes> frames = {
      Frame(ubx::MakeValSetCfgGalUseOSNMAMessage(true)),
      Frame(ubx::MakeValSetCfgGalOsnmaTimesyncMessage(false)),
      Frame(ubx::MakeValSetCfgNavspgOnlyAuthdataMessage(true)),
      Frame(ubx::MakeValSetCfgNav2NavspgOnlyAuthdataMessage(true)),
      Frame(ubx::MakeValSetCfgNavspgAckAidingMessage(true)),
      Frame(ubx::MakeValSetCfgMsgoutMessage(std::span(&sfrbx, 1))),
      ubx::BuildFrame(0x06, 0x8B, osnma::CfgValGetGalUseOsnmaPayload()),
      ubx::BuildFrame(0x13, 0x40, *time),
      ubx::BuildFrame(0x01, 0x64, {}),
      ubx::BuildFrame(0x27, 0x0A, {}),
      ubx::BuildFrame(0x27, 0x09, {}),
      ubx::BuildFrame(0x01, 0x07, {}),
      ubx::BuildFrame(0x01, 0x21, {}),
      ubx::BuildFrame(0x01, 0x43, {}),
      ubx::BuildFrame(0x01, 0x35, {}),
      fixtures::UbxNavPvt(),
      fixtures::UbxNavTimeUtc(),
      fixtures::UbxAck(0x06, 0x8A),
      fixtures::UbxNak(0x06, 0x8A),
  };
  const std::string out = Decode(frames);
  // Empty output would pass this check as well; it is the list of wanted texts below that proves
  // the frames were read.
  EXPECT_EQ(out.find("checksum"), std::string::npos) << out;
  // Each text is searched from the start of the output, so neither order nor count is checked. The
  // entries with a line break also tie a detail to its message: "Poll request" has to stand
  // directly under the message name.
  for (const char* want : {
           "item CFG-53-5/0x10350005 val 1",
           "item CFG-53-9/0x10350009 val 0",
           "0x101100dd val 1",
           "0x10170003 val 1",
           "0x10110025 val 1",
           "0x20910232 val 1",
           "UBX-CFG-VALGET",
           "UBX-MGA-INI:\n  len 0x18, raw 10,00,00,12,e9,07,03,04,05,06,07,01,00,00,00,00,02,00,00,00,00,00,00,00",
           "Class x01 (NAV) ID x64",
           "Class x27 (SEC) ID x0a",
           "UBX-NAV-PVT",
           "UBX-NAV-PVT:\n  Poll request",
           "UBX-NAV-TIMEUTC:\n  Poll request",
           "UBX-NAV-SIG:\n  Poll request",
           "UBX-NAV-SAT:\n  Poll request",
           "time 2025/3/4 05:06:07 valid x7",
           "Time  2025/3/4 5:6:7",
           "UBX-NAV-TIMEUTC",
           "ACK to Class x06 (CFG) ID x8a (VALSET)",
           "NAK to Class x06 (CFG) ID x8a (VALSET)",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
}

}  // namespace
}  // namespace velkarin::gnss
