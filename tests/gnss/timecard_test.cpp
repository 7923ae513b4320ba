/*
 * Pins the sizes and sample entries of the time card's lookup tables, where PHC is only an output
 * and PPS1 only an input.
 */
#include <gtest/gtest.h>

#include "gnss/timecard/tables.h"

namespace velkarin::gnss::timecard {
namespace {

TEST(TimecardTables, KeysBelongToTheirTableAndMatchExactly) {
  EXPECT_EQ(MacModels.at("velkarin-myrtle"), 4);
  EXPECT_EQ(MacModels.size(), 5u);
  EXPECT_EQ(SmaOutputSignals.size(), 13u);
  EXPECT_EQ(SmaInputSignals.size(), 14u);
  EXPECT_EQ(SmaOutputSignals.at("10MHZ"), "10Mhz");
  EXPECT_EQ(SmaInputSignals.at("NONE"), "None");
  EXPECT_TRUE(SmaOutputSignals.contains("PHC"));
  EXPECT_FALSE(SmaInputSignals.contains("PHC"));
  EXPECT_TRUE(SmaInputSignals.contains("PPS1"));
  EXPECT_FALSE(SmaOutputSignals.contains("PPS1"));
  // Lookups are case-sensitive: PPS1 is found above, pps1 is not.
  EXPECT_FALSE(SmaInputSignals.contains("pps1"));
  EXPECT_FALSE(MacModels.contains("DEFAULT"));
}

}  // namespace
}  // namespace velkarin::gnss::timecard
