// The bridge's long periods in virtual time: the daily trust-anchor fetch,
// the six-hourly trusted-time re-injection and the 15 min authentication
// deadline, with the receiver stand-in on an in-memory port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/virtual_time_base.h"
#include "gnss/device/ubx_receiver.h"
#include "gnss/osnma/trust_bridge.h"
#include "support/bridge_rig.h"

namespace velkarin::gnss::osnma {
namespace {

using namespace std::chrono_literals;
using namespace velkarin::gnss::testing;

class VirtualRig {
 public:
  explicit VirtualRig(fixtures::ReceiverBehaviour behaviour, bool enabled = true) {
    stand_in.SetScript(fixtures::StandardReceiver([behaviour] { return behaviour; }));
    port = std::make_shared<fixtures::MemoryUbxPort>(stand_in);
    receiver = std::make_unique<device::UbxReceiver>(core::Logger("GNSS/Receiver"), port, time, timers);
    receiver->Attach();
    Config c = BridgeConfig("http://proxy.invalid");
    c.Enabled = enabled;
    c.TimeTrustedPollInterval = base::Duration::zero();
    BridgeEnvironment env;
    env.time = &time;
    env.now = [] { return base::WallTime::FromUnixNanos(kFixedNow); };
    env.get = [this](const std::string& url, base::Duration, std::stop_token) -> base::Result<ProxyResponse> {
      if (url.ends_with(fixtures::OsnmaProxy::kAnchorPath)) {
        ++anchor_gets;
        return ProxyResponse{200, AnchorJson(3)};
      }
      ++time_gets;
      return ProxyResponse{200, TrustedTimeJson(1, 5)};
    };
    bridge = *NewTrustBridge(c, core::Logger(kBridgeLogger), env);
    bridge->SetGNSSDevice(receiver->Device());
  }
  ~VirtualRig() {
    // A loop may be inside a confirmed command, whose waits run on virtual
    // time: keep time moving until the stop has joined it.
    std::atomic<bool> stopped{false};
    std::jthread stopper([&] {
      (void)bridge->Stop();
      stopped = true;
    });
    Pump([&] { return stopped.load(); }, 60 * base::kSecond);
    stopper.join();
    bridge.reset();
    receiver.reset();
  }

  // Moves virtual time in small steps until the condition holds (or
  // `limit` of virtual time has passed). Time moves only while the
  // receiver's task has handled every answer, so no timer overtakes an
  // acknowledgement that is already on its way.
  bool Pump(const std::function<bool()>& done, base::Duration limit) {
    const auto end = time.Monotonic() + limit;
    while (!done()) {
      if (time.Monotonic() >= end) return false;
      if (port->Idle()) time.Advance(50 * base::kMillisecond);
      std::this_thread::sleep_for(200us);
    }
    return true;
  }
  void PumpFor(base::Duration d) { Pump([] { return false; }, d); }

  // Starts the bridge and returns the virtual instant before it started.
  // Its loops begin at some instant of the start, whose commands move time
  // on; `start_span` is how much (the pump may also move it on before it
  // sees that the start is done, more so on a loaded machine). A loop's
  // period therefore ends between t0 + period and t0 + start_span + period.
  base::Duration Start() {
    std::atomic<bool> started{false};
    const auto t0 = time.Monotonic();
    std::jthread t([&] {
      EXPECT_TRUE(bridge->Start({}).ok());
      started = true;
    });
    EXPECT_TRUE(Pump([&] { return started.load(); }, 60 * base::kSecond));
    start_span = time.Monotonic() - t0;
    return t0;
  }
  std::size_t TimeInjections() const { return stand_in.FramesOf(0x13, 0x40).size(); }

  LogCapture logs;
  base::VirtualTimeBase time;
  base::TimerService timers{time};
  fixtures::UbxStandIn stand_in;
  std::shared_ptr<fixtures::MemoryUbxPort> port;
  std::unique_ptr<device::UbxReceiver> receiver;
  std::atomic<int> anchor_gets{0};
  std::atomic<int> time_gets{0};
  std::shared_ptr<TrustBridge> bridge;
  base::Duration start_span{};
};

TEST(OsnmaVirtualTime, TheDailyFetchAndTheSixHourlyTimeInjection) {
  VirtualRig rig(Authenticating());
  const auto t0 = rig.Start();
  EXPECT_EQ(rig.anchor_gets, 1);
  EXPECT_EQ(rig.time_gets, 1);
  EXPECT_EQ(rig.TimeInjections(), 1u);
  EXPECT_TRUE(rig.Pump([&] { return rig.bridge->Verifications() == 0; }, 10 * base::kSecond));

  rig.time.AdvanceTo(t0 + 6 * base::kHour - 2 * base::kSecond);
  rig.PumpFor(base::kSecond);
  EXPECT_EQ(rig.time_gets, 1);
  EXPECT_TRUE(rig.Pump([&] { return rig.TimeInjections() == 2; }, rig.start_span + 5 * base::kSecond));
  EXPECT_EQ(rig.time_gets, 2);
  EXPECT_EQ(rig.anchor_gets, 1);  // re-injection fetches the profile only

  rig.time.AdvanceTo(t0 + 24 * base::kHour - 2 * base::kSecond);
  rig.PumpFor(base::kSecond);
  EXPECT_EQ(rig.anchor_gets, 1);
  EXPECT_TRUE(rig.Pump([&] { return rig.anchor_gets == 2; }, rig.start_span + 5 * base::kSecond));
  EXPECT_TRUE(rig.Pump([&] { return rig.logs.Has("Trust anchor version 3 and trusted-time profile already current"); },
                       5 * base::kSecond));
  EXPECT_EQ(rig.stand_in.FramesOf(0x13, 0x02).size(), 2u);  // root and key of the first start only
}

TEST(OsnmaVirtualTime, AuthenticationThatNeverComesEndsAtFifteenMinutes) {
  VirtualRig rig(fixtures::ReceiverBehaviour{});
  const auto t0 = rig.Start();
  EXPECT_EQ(rig.bridge->Verifications(), 1u);
  rig.time.AdvanceTo(t0 + 15 * base::kMinute - 5 * base::kSecond);
  rig.PumpFor(base::kSecond);
  EXPECT_EQ(rig.bridge->Verifications(), 1u);
  EXPECT_FALSE(rig.logs.Has("OSNMA: authentication deadline reached"));
  EXPECT_TRUE(rig.Pump([&] { return rig.bridge->Verifications() == 0; }, rig.start_span + 10 * base::kSecond));
  EXPECT_TRUE(rig.logs.Has("OSNMA: authentication deadline reached"));
  EXPECT_TRUE(rig.logs.Has("OSNMA background verification: OSNMA authentication timeout: no authenticated signals "
                           "detected within deadline"));
}

TEST(OsnmaVirtualTime, TheDisabledBridgeSendsItsTwoSwitchesEachPeriod) {
  VirtualRig rig(Authenticating(), false);
  const auto valsets = [&] { return rig.stand_in.FramesOf(0x06, 0x8A).size(); };
  const auto t0 = rig.Start();
  EXPECT_EQ(valsets(), 4u);
  rig.time.AdvanceTo(t0 + 24 * base::kHour - 2 * base::kSecond);
  rig.PumpFor(base::kSecond);
  EXPECT_EQ(valsets(), 4u);
  EXPECT_TRUE(rig.Pump([&] { return valsets() == 8; }, rig.start_span + 5 * base::kSecond)) << valsets();
  EXPECT_EQ(rig.anchor_gets + rig.time_gets, 0);
  EXPECT_EQ(rig.TimeInjections(), 0u);
}

}  // namespace
}  // namespace velkarin::gnss::osnma
