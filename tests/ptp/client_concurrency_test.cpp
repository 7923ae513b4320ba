// The port's receive task, its Delay_Req sender, best-master resets,
// TAI notices and the readers of the commands running at once.
#include <gtest/gtest.h>

#include <thread>

#include "client_support.h"

namespace velkarin::ptp::testing {
namespace {


class ClientConcurrency : public ClientFixture {};

TEST_F(ClientConcurrency, ResetsWhileExchangesRun) {
  auto source = PtpSource();
  source.ExternalClockConfig.hybrid_e2e = true;  // no tempered wait: requests leave at once
  auto c = Make(source);
  c->DoBMCReset(master_.Best());
  auto inbox = c->GetMessageChannel();
  std::atomic<bool> stop{false};

  std::thread feeder([&] {
    for (int k = 0; k < 400; ++k) {
      const std::int64_t local = kLocalStart + k * kS;
      const auto seq = static_cast<std::uint16_t>(k);
      inbox->Send(master_.Sync(seq, local + 1000 * kUs, local + 50 * kUs, true), done_.get_token());
      inbox->Send(master_.FollowUp(seq, local + 1000 * kUs), done_.get_token());
      inbox->Send(master_.DelayResp(seq, local + 1130 * kUs, kFixtureLocal), done_.get_token());
      inbox->Send(master_.Announce(seq, static_cast<std::int16_t>(k % 3), 0, kFlagPTPTimescale), done_.get_token());
    }
    stop = true;
  });
  std::thread resets([&] {
    while (!stop) {
      c->DoBMCReset(master_.Best(static_cast<std::uint8_t>(std::rand() % 2 ? kFlagUnicast : 0)));
      std::this_thread::yield();
    }
  });
  std::thread notices([&] {
    while (!stop) {
      c->UpdateTAI(base::kSecond * 37);
      c->UpdateClockQuality({6, 0x21, 0x4E5D, 0x20, true});
      (void)c->RemoteIP();
      (void)c->GetActualSyncPPS();
      (void)c->SimulatorDestinations();
      clock_ += 10 * kUs;
    }
  });
  feeder.join();
  resets.join();
  notices.join();
  done_.request_stop();
  ASSERT_TRUE(logs_.WaitFor("PTP/Client/0 I Client exiting: 999"));
  EXPECT_GT(Packets(*c).Sync.In, 0);
}

}  // namespace
}  // namespace velkarin::ptp::testing
