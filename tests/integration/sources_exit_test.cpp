// Whole-process exits of the time-source store: an interface the system does
// not know, and a unicast-only PTP profile without masters.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/process.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

class SourcesExitTest : public ::testing::Test {
 protected:
  RunResult Run(const std::string& clocks) const {
    dir_.Write("config.yml", "output.discard.enabled: true\nclock_sync:\n  primary_clocks:\n" + clocks, 0644);
    ProcessOptions o;
    o.program = VELKARIN_BINARY;
    o.args = {"--path.home", dir_.path(), "-c", "config.yml", "-e"};
    return RunToEnd(o, 60s);
  }
  TempDir dir_;
};

TEST_F(SourcesExitTest, AnNTPSourceOnAnUnknownInterfaceEndsWithStatus255) {
  const auto r = Run(
      "    - protocol: ntp\n"
      "      ip: 192.0.2.20\n"
      "      interface: velk-none0\n");
  const std::string line = "Unknown interface: velk-none0 - route ip+net: no such network interface";
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.out, line + "\nPanic: Exiting on: \"" + line + "\"\n") << r.err;
  EXPECT_NE(r.err.find("Couldn't find interface velk-none0"), std::string::npos) << r.err;
}

TEST_F(SourcesExitTest, AG8265_1SourceWithoutMastersEndsThroughCritical) {
  const auto r = Run(
      "    - protocol: ptp\n"
      "      profile: G.8265.1\n");
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.out,
            "Panic: Exiting on: \"G.8265.1: unicast only but unicast_master_table is empty. Heading for the exit.\"\n")
      << r.err;
  EXPECT_EQ(r.err.find("Time source created"), std::string::npos) << "no source is made: " << r.err;
}

}  // namespace
}  // namespace velkarin::integration
