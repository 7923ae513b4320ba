// Tasks meeting on one receiver and one bridge: senders from several tasks
// while the receiver's task delivers callbacks, enabling against the
// fetch-and-inject sequence, and a stop while polls are in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gnss/device/ubx_receiver.h"
#include "gnss/osnma/trust_bridge.h"
#include "support/bridge_rig.h"

namespace velkarin::gnss::osnma {
namespace {

using namespace std::chrono_literals;
using namespace velkarin::gnss::testing;

struct MemoryRig {
  explicit MemoryRig(fixtures::ReceiverBehaviour b = Authenticating()) {
    stand_in.SetScript(fixtures::StandardReceiver([b] { return b; }));
    receiver = std::make_unique<device::UbxReceiver>(core::Logger("GNSS/Receiver"), port, base::RealTimeBase(), timers);
    receiver->Attach();
  }
  std::shared_ptr<TrustBridge> Bridge(bool enabled) {
    Config c = BridgeConfig("http://proxy.invalid");
    c.Enabled = enabled;
    BridgeEnvironment env = DefaultBridgeEnvironment();
    // Answers requests in process, without a server: the anchor path yields a version 3 anchor and
    // every other path yields 404.
    env.get = [](const std::string& url, base::Duration, std::stop_token) -> base::Result<ProxyResponse> {
      if (url.ends_with(fixtures::OsnmaProxy::kAnchorPath)) return ProxyResponse{200, AnchorJson(3)};
      return ProxyResponse{404, ""};
    };
    auto bridge = *NewTrustBridge(c, core::Logger(kBridgeLogger), env);
    bridge->SetGNSSDevice(receiver->Device());
    return bridge;
  }
  fixtures::UbxStandIn stand_in;
  base::TimerService timers{base::RealTimeBase()};
  std::shared_ptr<fixtures::MemoryUbxPort> port = std::make_shared<fixtures::MemoryUbxPort>(stand_in);
  std::unique_ptr<device::UbxReceiver> receiver;
};

TEST(OsnmaConcurrency, SendersAndCallbacksFromManyTasks) {
  MemoryRig rig;
  auto& device = *rig.receiver->Device();
  std::atomic<int> delivered{0};
  device.SetSecOsnmaCallback([&](const ubx::UBXSecOsnmaPayload&) { ++delivered; });
  std::vector<std::jthread> tasks;
  std::atomic<int> good{0};
  // Three tasks of five calls give the 15 successes expected below; each task alternates true and
  // false, beginning and ending with true.
  for (int t = 0; t < 3; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 5; ++i) good += device.SetOsnmaTimesync(i % 2 == 0) == device::kSuccess;
    });
  }
  tasks.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      (void)device.SendRawUBX(ubx::BuildFrame(0x27, 0x0A, {}));
      device.SetSecOsnmaCallback([&](const ubx::UBXSecOsnmaPayload&) { ++delivered; });
      (void)device.GetSecuritySnapshot();
      device.ResetOSNMADSMAuthLatched();
    }
  });
  // Destroying the jthreads joins them, so good has its final value before it is compared.
  tasks.clear();
  EXPECT_EQ(good, 15);
  EXPECT_EQ(rig.stand_in.BadChecksums(), 0u);  // frames of several tasks never interleave
  EXPECT_GT(delivered, 0);
}

TEST(OsnmaConcurrency, SetEnabledAgainstFetchAndInject) {
  MemoryRig rig;
  auto bridge = rig.Bridge(true);
  std::jthread fetcher([&] {
    for (int i = 0; i < 3; ++i) (void)bridge->fetchAndInject({});
  });
  std::jthread switcher([&] {
    // The values run false, true, false, true, so however the two tasks interleave, the last
    // switch asks for the enabled state.
    for (int i = 0; i < 4; ++i) (void)bridge->SetEnabled({}, i % 2 == 1);
  });
  // Both joins come before isEnabled(), since a switch still running could change the answer.
  fetcher.join();
  switcher.join();
  EXPECT_TRUE(bridge->isEnabled());
  EXPECT_EQ(rig.stand_in.BadChecksums(), 0u);
}

TEST(OsnmaConcurrency, StopWhilePollsAreInFlight) {
  fixtures::ReceiverBehaviour silent;
  silent.answer_polls = false;  // every poll waits its full time
  MemoryRig rig(silent);
  auto bridge = rig.Bridge(true);
  std::stop_source cancel;
  // The caller's token is not signalled until after the timed Stop(), so Stop() itself has to end
  // the loops rather than lean on cancellation from outside.
  ASSERT_TRUE(bridge->Start(Context{cancel.get_token()}).ok());
  std::this_thread::sleep_for(1500ms);  // the one-second loops are now waiting on their polls
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge->Stop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  cancel.request_stop();
  bridge.reset();  // also ends the background verification
}

}  // namespace
}  // namespace velkarin::gnss::osnma
