// Datagrams that wait in the socket are stamped with their arrival, not
// with the read: the agent, locked to a ptp4l master, is stopped for 20 ms
// again and again, so the Syncs that come in meanwhile are read up to 20 ms
// late. Stamped at the read, many of the offsets published once a second
// would show up to 20 ms; stamped at arrival, every offset stays far below
// a millisecond and the clock stays locked.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "support/ptp_client_harness.h"

namespace velkarin::integration {
namespace ptp_client_arrival {

using namespace std::chrono_literals;

TEST(PtpClientArrival, SyncsLeftWaitingInTheSocketKeepTheirArrivalTime) {
  PtpNetwork net;
  ClientRig rig(net, ModeNamed("multicast E2E"), "w");
  Process& agent = rig.StartAgent();
  ASSERT_TRUE(rig.WaitForLock(100'000, 5, 150s)) << agent.Stderr();
  const auto mark = rig.Now();
  const std::size_t from = Lines(agent.Stdout()).size();

  // 20 ms stops, 20 to 40 ms apart: most Syncs (one every 62.5 ms), and so
  // most of those that open a window and are published, wait in the socket.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> gap_ms(20, 40);
  const auto until = std::chrono::steady_clock::now() + 20s;
  int stops = 0;
  while (std::chrono::steady_clock::now() < until) {
    agent.Signal(SIGSTOP);
    std::this_thread::sleep_for(20ms);
    agent.Signal(SIGCONT);
    ++stops;
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
  }
  // One offset a second is published: those of the last stops come out
  // within a few seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (TsOffsets(agent.Stdout(), from).size() < 15 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }

  const auto offsets = TsOffsets(agent.Stdout(), from);
  const std::size_t count = offsets.size();
  std::int64_t largest = 0;
  for (auto o : offsets) largest = std::max<std::int64_t>(largest, std::llabs(o));
  const auto c = rig.Since(mark);
  std::cout << fmt::format("{} stops of 20 ms: {} offsets, largest {} ns; ", stops, count, largest)
            << ComparisonLine("stopped reads", c) << std::endl;
  EXPECT_GE(count, 15u);  // one published offset a second
  EXPECT_LT(largest, 1'000'000);
  EXPECT_LE(c.agent.max_abs, 250'000);
}

}  // namespace ptp_client_arrival
}  // namespace velkarin::integration
