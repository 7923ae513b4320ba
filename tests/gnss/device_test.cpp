#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "gnss/device/generic_gnss_device.h"
#include "gnss/device/tables.h"
#include "gnss/ubx/conf/conf.h"
#include "support/log_capture.h"
#include "support/receiver_rig.h"

namespace velkarin::gnss::device {
namespace {

using namespace std::chrono_literals;
using fixtures::Answer;
using testing::LogCapture;
using testing::ReceiverRig;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kUseOsnma = ubx::conf::kCfgGalUseOsnma;
constexpr std::uint32_t kOnlyAuth = ubx::conf::kCfgNavspgOnlyAuthdata;
constexpr std::uint32_t kOnlyAuth2 = ubx::conf::kCfgNav2NavspgOnlyAuthdata;

std::vector<std::uint32_t> ValsetKeys(const fixtures::UbxStandIn& s) {
  std::vector<std::uint32_t> keys;
  for (const auto& f : s.FramesOf(0x06, 0x8A)) keys.push_back(f.FirstKey());
  return keys;
}

TEST(RawUbxMessage, RefusesShortAndUnsyncedFramesAndKeepsTheRest) {
  EXPECT_EQ(NewRawUBXMessage(ubx::Bytes(7, 0xB5)).error(), "UBX message too short: 7 bytes (minimum 8)");
  EXPECT_EQ(NewRawUBXMessage(ubx::Bytes{0xB5, 0x63, 1, 2, 0, 0, 0, 0}).error(), "invalid UBX sync bytes: 0xB5 0x63");
  // Length and checksum are taken as they are.
  const ubx::Bytes frame{0xB5, 0x62, 0x27, 0x0A, 0x34, 0x12, 0xFF, 0xFF};
  auto m = NewRawUBXMessage(frame);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->GetHeader().Class, 0x27);
  EXPECT_EQ((*m)->GetHeader().ID, 0x0A);
  EXPECT_EQ((*m)->GetHeader().Length, 0x1234);
  EXPECT_EQ(*(*m)->ToBytes(), frame);
}

TEST(ConfirmedCommandStatus, Texts) {
  EXPECT_EQ(String(kQueued), "Queued");
  EXPECT_EQ(String(kRunning), "Running");
  EXPECT_EQ(String(kSuccess), "Success");
  EXPECT_EQ(String(kFailure), "Failure");
  EXPECT_EQ(String(kTimedOut), "Timed Out");
  EXPECT_EQ(String(static_cast<ConfirmedCommandStatus>(5)), "Unknown");
}

TEST(GnssDevice, LayersAreRamOnlyForModelFiveOnly) {
  base::TimerService timers(base::RealTimeBase());
  GenericGNSSDevice device(core::Logger("GNSS"), nullptr, base::RealTimeBase(), timers);
  for (int model = 0; model <= 8; ++model) {
    device.SetGnssModule(model);
    EXPECT_EQ(device.getLayersValue(), model == 5 ? 1 : 7) << model;
  }
}

TEST(GnssDevice, WithoutPortRawSendsFailAndCommandsTimeOut) {
  LogCapture logs;
  base::TimerService timers(base::RealTimeBase());
  GenericGNSSDevice device(core::Logger("GNSS"), nullptr, base::RealTimeBase(), timers);
  EXPECT_EQ(device.SendRawUBX(ubx::BuildFrame(1, 2, {})).error(), "serial port not initialized");
  EXPECT_EQ(device.EnableMGAAckAiding(true), kTimedOut);
  EXPECT_TRUE(logs.Has("error writing to serial port: serial port not initialized\n"));
  EXPECT_EQ(device.UbxLastCommand(), "CfgNavspgAckAiding");
}

TEST(GnssDevice, AckAfter300msGivesSuccessSoonAfter) {
  fixtures::ReceiverBehaviour b;
  b.ack_delay = 300ms;
  ReceiverRig rig(b);
  rig.Open();
  LogCapture logs;
  const auto start = Clock::now();
  EXPECT_EQ(rig.device().SetOsnmaTimesync(true), kSuccess);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 900ms);
  EXPECT_TRUE(logs.Has("CFG-GAL-OSNMA_TIMESYNC set to true. Cmd: Success"));
  EXPECT_FALSE(rig.device().HasCurrentCommand());
}

TEST(GnssDevice, AnAckTheInstantTheFrameArrivesIsNeverLost) {
  ReceiverRig rig;
  rig.Open();
  const ubx::Bytes frame = *ubx::MakeValSetCfgNavspgAckAidingMessage(true)->ToBytes();
  int successes = 0;
  for (int i = 0; i < 200; ++i) {
    auto [status, err] = rig.device().SendRawUBXConfirmed(frame, 1s);
    successes += status == kSuccess && err.ok();
  }
  EXPECT_EQ(successes, 200);
}

TEST(GnssDevice, SilenceTimesOutAfterTheTimeoutAndLeavesNoCurrent) {
  fixtures::ReceiverBehaviour b;
  b.valset[kUseOsnma] = Answer::kSilent;
  ReceiverRig rig(b);
  rig.Open();
  LogCapture logs;
  const auto start = Clock::now();
  EXPECT_EQ(rig.device().EnableGalileoOSNMA(false), kTimedOut);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1600ms);
  EXPECT_FALSE(rig.device().HasCurrentCommand());
  EXPECT_TRUE(logs.Has("CFG-GAL-USE_OSNMA set to false. Cmd: Timed Out"));
}

TEST(GnssDevice, NakGivesFailure) {
  fixtures::ReceiverBehaviour b;
  b.valset[kUseOsnma] = Answer::kNak;
  ReceiverRig rig(b);
  rig.Open();
  LogCapture logs;
  EXPECT_EQ(rig.device().EnableGalileoOSNMA(true), kFailure);
  // The frame sent is logged before the command runs.
  const auto infos = logs.At(core::LogLevel::kInfo);
  ASSERT_EQ(infos.size(), 2u);
  // The stand-in is a MAX-M10S: RAM layer only.
  EXPECT_EQ(infos[0], "CFG-GAL-USE_OSNMA hex dump (17 bytes): b562068a0900000100000500351001e50a");
  EXPECT_EQ(infos[1], "CFG-GAL-USE_OSNMA set to true. Cmd: Failure");
}

TEST(GnssDevice, ASecondTasksFrameWaitsForTheFirstCommand) {
  fixtures::ReceiverBehaviour b;
  b.ack_delay = 300ms;
  ReceiverRig rig(b);
  rig.Open();
  ASSERT_TRUE(rig.stand_in.WaitForFrames(1, 2s));  // the MON-VER poll
  std::mutex seen_lock;
  std::vector<std::chrono::steady_clock::time_point> seen;
  rig.stand_in.SetScript([&, inner = fixtures::StandardReceiver([b] { return b; })](const fixtures::UbxFrame& f) {
    {
      std::lock_guard lock(seen_lock);
      seen.push_back(std::chrono::steady_clock::now());
    }
    return inner(f);
  });
  std::jthread first([&] { EXPECT_EQ(rig.device().SetNavspgOnlyAuthdata(true), kSuccess); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.device().SetNav2NavspgOnlyAuthdata(true), kSuccess);
  first.join();
  // Whichever task reached the receiver first (a loaded machine may start the
  // thread late), the other's frame went out only once that answer was in.
  std::lock_guard lock(seen_lock);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[1] - seen[0], b.ack_delay - 50ms);
  auto keys = ValsetKeys(rig.stand_in);
  std::sort(keys.begin(), keys.end());
  auto want = std::vector<std::uint32_t>{kOnlyAuth, kOnlyAuth2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
}

TEST(GnssDevice, OnlyAuthenticatedNavDataStopsAfterANakOnTheFirstKey) {
  fixtures::ReceiverBehaviour b;
  b.valset[kOnlyAuth] = Answer::kNak;
  ReceiverRig rig(b);
  rig.Open();
  EXPECT_EQ(rig.device().SetOnlyAuthenticatedNavData(true), kFailure);
  EXPECT_EQ(ValsetKeys(rig.stand_in), (std::vector<std::uint32_t>{kOnlyAuth}));

  rig.Behave({});
  EXPECT_EQ(rig.device().SetOnlyAuthenticatedNavData(false), kSuccess);
  EXPECT_EQ(ValsetKeys(rig.stand_in), (std::vector<std::uint32_t>{kOnlyAuth, kOnlyAuth, kOnlyAuth2}));
}

TEST(GnssDevice, MonVerModelSetsTheLayers) {
  struct Case {
    std::string model;
    int index;
    std::uint8_t layers;
  };
  for (const auto& c : {Case{"MAX-M10S", 5, 1}, Case{"NEO-F10T", 8, 7}, Case{"", 1, 7}, Case{"ZED-X20P", 1, 7}}) {
    fixtures::ReceiverBehaviour b;
    b.model = c.model;
    ReceiverRig rig(b);
    rig.Open();
    ASSERT_TRUE(rig.stand_in.WaitForFrames(1, 2s));
    for (int i = 0; i < 100 && rig.device().GnssModule() != c.index; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.device().GnssModule(), c.index) << c.model;
    EXPECT_EQ(rig.device().EnableMGAAckAiding(true), kSuccess);
    const auto valsets = rig.stand_in.FramesOf(0x06, 0x8A);
    ASSERT_EQ(valsets.size(), 1u);
    EXPECT_EQ(valsets[0].payload[1], c.layers) << c.model;
  }
}

TEST(GnssDevice, SecOsnmaFeedsTheCallbacksAndTheLatchedState) {
  ReceiverRig rig;
  rig.Open();
  std::atomic<int> count{-1};
  std::atomic<int> sec_osnma{0};
  rig.device().SetOSNMACallback([&](int n) { count = n; });
  rig.device().SetSecOsnmaCallback([&](const ubx::UBXSecOsnmaPayload&) { ++sec_osnma; });
  fixtures::SecOsnmaState s;
  s.auth_svs = 1;
  s.dsm_status = 3;
  s.svs = {{11, true}, {12, false}};
  rig.stand_in.Send(fixtures::UbxSecOsnma(s));
  for (int i = 0; i < 200 && count != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(sec_osnma, 1);
  EXPECT_TRUE(rig.device().SecOsnmaDSMAuth());

  rig.device().ResetOSNMADSMAuthLatched();
  const auto summary = rig.device().GetSecuritySnapshot().OsnmaWindowSummary;
  EXPECT_FALSE(rig.device().SecOsnmaDSMAuth());
  EXPECT_FALSE(summary.DSMAuth);
  EXPECT_EQ(summary.AuthSVs, 1);
  ASSERT_EQ(summary.SVAuth.size(), 2u);
  EXPECT_EQ(summary.SVAuth[1].SvId, 12);
}

TEST(GnssDevice, HandlerRegistryAndTalkerTables) {
  EXPECT_FALSE(GetOSNMACLIHandlers().enable);
  SetOSNMACLIHandlers([] { return base::Status{}; }, [] { return base::Status(base::MakeError("no")); });
  EXPECT_TRUE(GetOSNMACLIHandlers().enable().ok());
  EXPECT_EQ(GetOSNMACLIHandlers().disable().error(), "no");
  SetOSNMACLIHandlers(nullptr, nullptr);
  EXPECT_FALSE(GetOSNMACLIHandlers().disable);
  EXPECT_EQ(NmeaTalkerSystems.at("GI"), "NavIC (IRNSS)");
  EXPECT_EQ(NmeaTalkerSystems.at("BD"), "BeiDou");
  EXPECT_EQ(NmeaTalkerSystems.at("GX"), "Unknown GNSS System");
  EXPECT_EQ(NmeaTalkerSystems.size(), 10u);
  EXPECT_EQ(&ConstellationMasks, &ubx::ConstellationMasks);
}

}  // namespace
}  // namespace velkarin::gnss::device
