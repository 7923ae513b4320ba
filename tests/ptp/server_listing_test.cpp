/*
 * Compares the timeslot listing of a server with text rendered here cell by cell, and checks the
 * log lines GlobalSync leaves for entries it refuses. The servers are made but not started: a
 * request goes in through HandleMessage and the tables are read after Drain. Cell and Heading
 * define the expected layout, so a change of column width in the listing has to be matched there.
 */
#include <gtest/gtest.h>

#include "ptp/server/global_sync.h"
#include "ptp/server/server.h"
#include "server_support.h"

namespace velkarin::ptp {
namespace {

class ServerListingTest : public testing::ServerFixture {};

// The closing bracket lands at column 10 and the cell ends at 26, the padding being part of the
// match. "Subscriptions" ends at 25, leaving one space; resize would cut longer text short.
std::string Cell(const std::string& slot, const std::string& count) {
  std::string a = "[" + slot;
  a.resize(10, ' ');
  a += "] " + count;
  a.resize(26, ' ');
  return a;
}

std::string Heading() {
  const std::string c = Cell("Timeslot", "Subscriptions");
  return c + " | " + c + " | " + c + " | " + c + "\n";
}

TEST_F(ServerListingTest, EmptyTablesShowThirtyTwoRowsOfZeros) {
  for (bool unicast : {false, true}) {
    auto config = testing::ServingConfig();
    config.serve_unicast = unicast;
    auto server = Make(config, false);
    const std::string minor = server->GetTimeslotInformation(false);
    std::string want = "-- Minor Timeslots --\n" + Heading();
    for (int row = 0; row < 32; ++row) {
      for (int col = 0; col < 4; ++col) {
        // Slots run down the columns: row 5 shows 5, 37, 69 and 101, and the last row ends with
        // 127.
        want += (col ? " | " : "") + Cell(std::to_string(row + 32 * col), "0");
      }
      want += "\n";
    }
    EXPECT_EQ(minor, want);
    EXPECT_EQ(server->GetTimeslotInformation(true).substr(0, 22), "-- Major Timeslots --\n");
  }
  // Pins the helper against a literal, since the other expectations are built with it.
  EXPECT_EQ(Cell("0", "0"), "[0        ] 0             ");
}

TEST_F(ServerListingTest, AnnounceAtIntervalZeroFillsEveryMajorSlot) {
  auto config = testing::ServingConfig();
  config.serve_unicast = true;
  config.announce_interval = 0;
  auto server = Make(config, false);
  RequestUnicastTransmissionTLV tlv;
  tlv.MessageType = kAnnounce << 4;
  tlv.Duration = 60;
  auto bytes = EncodeRequest({kVersion2008, 24, testing::kClientPort, 1}, testing::kMasterPort, tlv);
  server->HandleMessage(Inbound({bytes.begin(), bytes.end()}, testing::kClockStart));
  server->Drain();
  const std::string major = server->GetTimeslotInformation(true);
  // The bracket and padding keep slot 5 from matching 15 or 50.
  EXPECT_NE(major.find(Cell("127", "1")), std::string::npos);
  EXPECT_EQ(major.find(Cell("5", "0")), std::string::npos);
  const std::string minor = server->GetTimeslotInformation(false);
  EXPECT_EQ(minor.find(Cell("0", "1")), std::string::npos);
}

TEST(GlobalSyncTest, EveryEntryIsRefused) {
  struct Case {
    std::string entry, line;
  };
  // One colon gets as far as the interface; none or two fail as a whole entry.
  for (const Case& c : {Case{"eth0:100us", "E Bad interface: eth0"}, Case{"eth0", "E Invalid config: eth0"},
                        Case{"eth0:1:2", "E Invalid config: eth0:1:2"}}) {
    testing::LogCapture logs;
    GlobalSync settings({c.entry});
    EXPECT_EQ(logs.Of("PTP/SynchronisationTX"), std::vector<std::string>{c.line});
    EXPECT_EQ(settings.Item(0), nullptr);
  }
}

}  // namespace
}  // namespace velkarin::ptp
