// Places per key: taken up to the limit, given back once, by Release or
// when the slot goes.
#include "operator/connection_limit.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velkarin::operators {
namespace {

TEST(ConnectionLimit, EachKeyHoldsUpToTheLimitAndGetsPlacesBack) {
  ConnectionLimit limit(2);
  std::vector<ConnectionLimit::Slot> held;
  for (int i = 0; i < 2; ++i) {
    auto slot = limit.TryTake("a");
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(limit.TryTake("a")) << "the key is full";
  EXPECT_TRUE(limit.TryTake("b")) << "another key has its own places";
  EXPECT_EQ(limit.Held("b"), 0u) << "the place of a slot that went is back";

  held.front().Release();
  held.front().Release();  // once only
  EXPECT_EQ(limit.Held("a"), 1u);
  std::optional<ConnectionLimit::Slot> again = limit.TryTake("a");
  ASSERT_TRUE(again);
  ConnectionLimit::Slot moved = std::move(*again);
  again.reset();  // the moved-from slot gives nothing back
  EXPECT_EQ(limit.Held("a"), 2u);
  held.clear();
  EXPECT_EQ(limit.Held("a"), 1u);
}

}  // namespace
}  // namespace velkarin::operators
