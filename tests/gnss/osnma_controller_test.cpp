/*
 * Exercises a controller from start to stop together with the process-wide state around it: the
 * current GNSS device, the command-line handlers, the current controller and the application
 * configuration. A test that needs a receiver publishes its device before Start(), because Start()
 * fails without one. Setting a controller as current also registers the enable and disable
 * handlers, and stopping it removes both. The slow-proxy test runs Start() and Stop() on different
 * threads to show that a stop cuts short a fetch in progress.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/config/holders.h"
#include "gnss/osnma/controller.h"
#include "support/bridge_rig.h"

namespace velkarin::gnss::osnma {
namespace {

using fixtures::OsnmaProxy;
using namespace std::chrono_literals;
using namespace velkarin::gnss::testing;
using Clock = std::chrono::steady_clock;

// Builds a configuration of its own, apart from the one core::AppConfig() returns, so a test that
// checks the recorded flag has to set that one separately.
core::Config AppWith(const std::string& url, bool enabled) {
  core::Config app;
  app.clock_sync.trust_bridge.proxy_url = url;
  app.clock_sync.trust_bridge.osnma_enabled = enabled;
  return app;
}

class OsnmaControllerTest : public ::testing::Test {
 protected:
  // The device, the handlers and the current controller outlive a test body, so they are reset
  // here even when an assertion ended the test early; otherwise the next test would begin with
  // them still set.
  void TearDown() override {
    device::SetCurrentGNSSDevice(nullptr);
    device::SetOSNMACLIHandlers(nullptr, nullptr);
    SetCurrentController(nullptr);
  }
};

TEST_F(OsnmaControllerTest, WithoutAReceiverStartFailsAndStartsNothing) {
  auto controller = *NewController(AppWith("", false), core::Logger("OSNMA/TrustBridge"));
  SetCurrentController(controller);
  EXPECT_EQ(controller->Start().error(), "GNSS device not available");
  // The failed start leaves it current with its handlers registered.
  EXPECT_EQ(CurrentController(), controller);
  ASSERT_TRUE(device::GetOSNMACLIHandlers().enable);
  EXPECT_EQ(controller->Bridge()->Verifications(), 0u);
}

TEST_F(OsnmaControllerTest, OnlyTheCurrentControllerIsCleared) {
  auto a = *NewController(AppWith("", false), core::Logger("OSNMA/TrustBridge"));
  auto b = *NewController(AppWith("", false), core::Logger("OSNMA/TrustBridge"));
  SetCurrentController(a);
  // Clearing compares against the controller passed in: b is not current, so a stays, and a late
  // clean-up of one controller can't remove another.
  ClearCurrentController(b.get());
  EXPECT_EQ(CurrentController(), a);
  ClearCurrentController(a.get());
  EXPECT_EQ(CurrentController(), nullptr);
}

TEST_F(OsnmaControllerTest, HandlersSwitchOsnmaAndRecordItInTheConfiguration) {
  ReceiverRig rig(Authenticating());
  rig.Open();
  // Waits for the first frame after opening before the controller starts sending frames of its
  // own.
  ASSERT_TRUE(rig.stand_in.WaitForFrames(1, 2s));
  device::SetCurrentGNSSDevice(rig.receiver->Device());
  OsnmaProxy proxy;
  // The handlers record their result in the process-wide configuration, so it starts out true here
  // to match the controller's own setting.
  core::SetOsnmaEnabled(true);
  auto controller = *NewController(AppWith(proxy.Url(), true), core::Logger("OSNMA/TrustBridge"));
  SetCurrentController(controller);
  ASSERT_TRUE(controller->Start().ok());

  // Already enabled: nothing is sent, and the flag stays true.
  rig.stand_in.ClearFrames();
  // Frames were cleared just before, so an empty list of 0x06 0x8A (CFG-VALSET) frames shows that
  // this call wrote no setting.
  ASSERT_TRUE(device::GetOSNMACLIHandlers().enable().ok());
  EXPECT_TRUE(rig.stand_in.FramesOf(0x06, 0x8A).empty());
  EXPECT_TRUE(core::AppConfig().clock_sync.trust_bridge.osnma_enabled.load());

  ASSERT_TRUE(device::GetOSNMACLIHandlers().disable().ok());
  EXPECT_FALSE(core::AppConfig().clock_sync.trust_bridge.osnma_enabled.load());
  EXPECT_FALSE(controller->Enabled());
  EXPECT_EQ(rig.stand_in.FramesOf(0x06, 0x8A).size(), 4u);

  // A rejected switch changes nothing in the configuration.
  auto b = Authenticating();
  b.valset[kOnlyAuth] = fixtures::Answer::kNak;
  rig.Behave(b);
  EXPECT_EQ(device::GetOSNMACLIHandlers().enable().error(),
            "CFG-NAVSPG-ONLY_AUTHDATA / CFG-NAV2-NAVSPG_ONLY_AUTHDATA rejected (NAK)");
  EXPECT_FALSE(core::AppConfig().clock_sync.trust_bridge.osnma_enabled.load());

  ASSERT_TRUE(controller->Stop().ok());
  EXPECT_FALSE(device::GetOSNMACLIHandlers().enable);
  EXPECT_FALSE(device::GetOSNMACLIHandlers().disable);
  EXPECT_EQ(CurrentController(), nullptr);
  // A second Stop() succeeds as well, so callers need not track whether the controller is already
  // stopped.
  EXPECT_TRUE(controller->Stop().ok());
}

TEST_F(OsnmaControllerTest, StopDuringASlowProxyRequestReturnsQuickly) {
  ReceiverRig rig(Authenticating());
  rig.Open();
  device::SetCurrentGNSSDevice(rig.receiver->Device());
  OsnmaProxy proxy;
  auto hang = OsnmaProxy::Json("{}");
  hang.hang = true;
  proxy.SetAnchor(hang);
  auto controller = *NewController(AppWith(proxy.Url(), true), core::Logger("OSNMA/TrustBridge"));
  LogCapture logs;
  // Start() waits for its first anchor fetch, which hangs here, so it runs on its own thread while
  // the test calls Stop().
  std::jthread starter([&] { EXPECT_TRUE(controller->Start().ok()); });
  // Polls for up to 200 x 10 ms = 2 s until the proxy has seen a request, so that Stop() meets a
  // fetch really in flight.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && proxy.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    return !proxy.Requests().empty();
  }());
  const auto start = Clock::now();
  ASSERT_TRUE(controller->Stop().ok());
  EXPECT_LT(Clock::now() - start, 1s);
  starter.join();
  EXPECT_LT(Clock::now() - start, 3s);  // the start's one-shot poll may still finish its VALGET
  bool logged = false;
  // A failed initial fetch doesn't fail Start(), which the starter thread expects to succeed; the
  // cancellation shows only in the error log.
  for (const auto& l : logs.At(core::LogLevel::kError)) {
    logged |= l.rfind("Initial trust anchor fetch failed: fetch failed: ", 0) == 0 &&
              l.find("context canceled") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // No loop survives the stop. (What the start wrote before it returned
  // may still be on its way through the pseudo-terminal.)
  std::this_thread::sleep_for(300ms);
  const auto frames = rig.stand_in.Frames().size();
  // This wait is longer than the default one-second poll interval, so a surviving loop would add
  // at least one frame to the count.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rig.stand_in.Frames().size(), frames);
}

TEST_F(OsnmaControllerTest, StopWhenDoneStopsTheBridge) {
  auto controller = *NewController(AppWith("", false), core::Logger("OSNMA/TrustBridge"));
  SetCurrentController(controller);
  std::stop_source done;
  StopWhenDone(controller, done.get_token());
  EXPECT_TRUE(device::GetOSNMACLIHandlers().enable);
  done.request_stop();
  // The stop may complete on another thread, so the test polls for up to 200 x 5 ms = 1 s instead
  // of checking at once.
  for (int i = 0; i < 200 && CurrentController(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(CurrentController(), nullptr);
  EXPECT_FALSE(device::GetOSNMACLIHandlers().enable);
}

}  // namespace
}  // namespace velkarin::gnss::osnma
