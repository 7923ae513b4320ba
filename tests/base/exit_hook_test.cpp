#include "base/exit_hook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkarin::base {
namespace {

// What a waiter logs must still reach the log's flusher, whichever was
// registered first.
TEST(ExitHook, WaitersEndBeforeTheFirstFlusherRuns) {
  static std::vector<std::string> order;
  AddExitFlusher([] { order.push_back("flush log"); });
  AddExitWaiter([] { order.push_back("wait for cancels"); });
  AddExitFlusher([] { order.push_back("flush outputs"); });
  AddExitWaiter([] { order.push_back("wait for more"); });
  FlushAll();
  EXPECT_EQ(order, (std::vector<std::string>{"wait for cancels", "wait for more", "flush log", "flush outputs"}));
}

}  // namespace
}  // namespace velkarin::base
