// The whole fetch-and-inject sequence with both stand-ins: frames byte for
// byte, log lines exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/bridge_rig.h"

namespace velkarin::gnss::osnma {
namespace {

using fixtures::Answer;
using fixtures::OsnmaProxy;
using fixtures::UbxBytes;
using namespace std::chrono_literals;
using namespace velkarin::gnss::testing;
using core::LogLevel;
using Clock = std::chrono::steady_clock;

std::vector<UbxBytes> Concat(std::vector<UbxBytes> a, const std::vector<UbxBytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(OsnmaSequence, FirstStartInjectsTimeSwitchesAndAnchorThenSameVersionIsCurrent) {
  BridgeRig rig;
  rig.proxy.SetAnchor(OsnmaProxy::Json(AnchorJson(3)));
  ASSERT_TRUE(rig.bridge->fetchAndInject({}).ok());
  EXPECT_EQ(rig.Commands(), Concat(InjectionFrames(2), {MerkleRoot(), PublicKey()}));
  ASSERT_TRUE(rig.bridge->CurrentAnchor());
  EXPECT_EQ(rig.bridge->CurrentAnchor()->Version, 3);
  EXPECT_FALSE(rig.bridge->CurrentTrustedTime());
  EXPECT_EQ(rig.Lines(LogLevel::kInfo), (std::vector<std::string>{
                                            "OSNMA:CFG-NAVSPG-ONLY_AUTHDATA / CFG-NAV2-NAVSPG_ONLY_AUTHDATA set to true. Cmd: Success",
                                            "OSNMA:CFG-GAL-USE_OSNMA set to true. Cmd: Success",
                                            "OSNMA:CFG-NAVSPG-ONLY_AUTHDATA / CFG-NAV2-NAVSPG_ONLY_AUTHDATA set to true. Cmd: Success",
                                            "OSNMA:CFG-GAL-USE_OSNMA set to true. Cmd: Success",
                                        }));
  EXPECT_TRUE(rig.Lines(LogLevel::kWarn).empty()) << rig.Lines(LogLevel::kWarn)[0];
  const std::string root_hex = "b5621302240008000000" + std::string(64, 'a') + "815e";
  EXPECT_TRUE(rig.logs.Has("UBX frame: class=0x13 id=0x02 len=36 ck_a=0x81 ck_b=0x5E"));
  EXPECT_TRUE(rig.logs.Has("UBX hex dump (44 bytes): " + root_hex));
  // The background check sees the two authenticated satellites and ends.
  EXPECT_TRUE(WaitUntil([&] { return rig.bridge->Verifications() == 0; }));
  EXPECT_EQ(rig.bridge->OsnmaAuthCount(), 2);
  EXPECT_TRUE(rig.Lines(LogLevel::kWarn).empty());

  rig.receiver.stand_in.ClearFrames();
  rig.logs.Clear();
  ASSERT_TRUE(rig.bridge->fetchAndInject({}).ok());
  EXPECT_TRUE(rig.Commands().empty());
  EXPECT_TRUE(rig.logs.Has("Trust anchor version 3 and trusted-time profile already current"));
}

TEST(OsnmaSequence, ANewerProfileAloneResendsTimeAndSwitchesButNotTheAnchor) {
  BridgeRig rig;
  rig.proxy.SetAnchor(OsnmaProxy::Json(AnchorJson(3)));
  rig.proxy.SetTrustedTime(OsnmaProxy::Json(TrustedTimeJson(1, 300)));
  ASSERT_TRUE(rig.bridge->fetchAndInject({}).ok());
  EXPECT_EQ(rig.Commands(), Concat(InjectionFrames(300), {MerkleRoot(), PublicKey()}));
  EXPECT_EQ(rig.bridge->CurrentTrustedTime()->Version, 1);

  rig.receiver.stand_in.ClearFrames();
  rig.proxy.SetTrustedTime(OsnmaProxy::Json(TrustedTimeJson(2, 65535)));
  ASSERT_TRUE(rig.bridge->fetchAndInject({}).ok());
  EXPECT_EQ(rig.Commands(), InjectionFrames(65535));
  EXPECT_EQ(rig.bridge->CurrentTrustedTime()->Version, 2);
  EXPECT_EQ(rig.bridge->CurrentAnchor()->Version, 3);
}

TEST(OsnmaSequence, WithoutPkidOnlyTheRootGoesAndThePublicKeyWaitEndsAtFiveSeconds) {
  BridgeRig rig;
  rig.proxy.SetAnchor(OsnmaProxy::Json(AnchorJson(4, std::nullopt)));
  const auto start = Clock::now();
  ASSERT_TRUE(rig.bridge->fetchAndInject({}).ok());
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(rig.Commands(), Concat(InjectionFrames(2), {MerkleRoot()}));
  EXPECT_TRUE(rig.logs.Has("Trust anchor missing compressed public key point or PKID, skipping key injection"));
  EXPECT_EQ(rig.Lines(LogLevel::kWarn),
            std::vector<std::string>{"OSNMA: MGA-ACK timeout for Public Key: context deadline exceeded"});
  EXPECT_EQ(rig.bridge->CurrentAnchor()->Version, 4);
}

TEST(OsnmaSequence, ARejectedTimeIsADebugLineWithTheCodesText) {
  auto b = Authenticating();
  b.mga[{0x40, 0x10}] = {0, 1};
  BridgeRig rig(b);
  rig.proxy.SetAnchor(OsnmaProxy::Json(AnchorJson(3)));
  ASSERT_TRUE(rig.bridge->fetchAndInject({}).ok());
  EXPECT_TRUE(rig.logs.Has(
      "OSNMA: MGA-INI-TIME_UTC ACK: MGA-ACK MGA-INI-TIME_UTC — rejected: infoCode=1 (receiver does not know the time "
      "(send UBX-MGA-INI-TIME_UTC first)) msgId=0x40 (time may still have been accepted)"));
  EXPECT_EQ(rig.Commands(), Concat(InjectionFrames(2), {MerkleRoot(), PublicKey()}));
}

TEST(OsnmaSequence, ARejectedRootIsAWarningAndTheAnchorStillBecomesCurrent) {
  auto b = Authenticating();
  b.mga[{0x02, 0x08}] = {0, 5};
  BridgeRig rig(b);
  rig.proxy.SetAnchor(OsnmaProxy::Json(AnchorJson(3)));
  ASSERT_TRUE(rig.bridge->fetchAndInject({}).ok());
  EXPECT_EQ(rig.Lines(LogLevel::kWarn),
            std::vector<std::string>{"OSNMA: MGA-ACK Merkle Root — rejected: infoCode=5 (receiver is not ready to use "
                                     "the message data) msgId=0x02"});
  EXPECT_EQ(rig.bridge->CurrentAnchor()->Version, 3);
}

TEST(OsnmaSequence, EndingErrorsAreReturnedAndSendNothing) {
  BridgeRig rig;
  rig.proxy.SetAnchor(OsnmaProxy::Json(AnchorJson(3, 7, "2000-01-01T00:00:00Z")));
  EXPECT_EQ(rig.bridge->fetchAndInject({}).error(),
            "validation failed: trust anchor expired at 2000-01-01 00:00:00 +0000 UTC");
  rig.proxy.SetAnchor(OsnmaProxy::Json(AnchorJson(3)));
  rig.proxy.SetTrustedTime(OsnmaProxy::Json(TrustedTimeJson(1, 65536)));
  EXPECT_EQ(rig.bridge->fetchAndInject({}).error(),
            "trusted-time validation failed: accuracy_seconds must be in range [0, 65535], got 65536");
  rig.proxy.SetAnchor(OsnmaProxy::Status(503, "Service Unavailable", "later"));
  EXPECT_EQ(rig.bridge->fetchAndInject({}).error(), "fetch failed: unexpected status 503: later");
  rig.proxy.SetAnchor(OsnmaProxy::NotFound());
  EXPECT_TRUE(rig.bridge->fetchAndInject({}).ok());
  EXPECT_TRUE(rig.logs.Has("No trust anchor available from proxy"));
  EXPECT_TRUE(rig.Commands().empty());
  EXPECT_FALSE(rig.bridge->CurrentAnchor());
}

TEST(OsnmaSequence, AFailingProfileFetchFallsBackToDefaults) {
  BridgeRig rig;
  rig.proxy.SetAnchor(OsnmaProxy::Json(AnchorJson(3)));
  rig.proxy.SetTrustedTime(OsnmaProxy::Json("nope"));
  ASSERT_TRUE(rig.bridge->fetchAndInject({}).ok());
  EXPECT_TRUE(rig.logs.Has(
      "Failed to fetch trusted time profile: failed to decode response: invalid JSON (falling back to defaults)"));
  EXPECT_EQ(rig.Commands()[1], TimeUtc(2));
}

TEST(OsnmaSequence, TheDisabledBridgeOnlySendsItsTwoDisableSwitches) {
  BridgeRig rig(Authenticating(), [](Config& c) { c.Enabled = false; });
  rig.proxy.SetAnchor(OsnmaProxy::Json(AnchorJson(3)));
  ASSERT_TRUE(rig.bridge->fetchAndInject({}).ok());
  EXPECT_EQ(rig.Commands(), (std::vector<UbxBytes>{Valset(kTimesync, 0), Valset(kUseOsnma, 0), Valset(kOnlyAuth, 0),
                                                   Valset(kOnlyAuth2, 0)}));
  EXPECT_EQ(rig.proxy.Requests().size(), 0u);
}

TEST(OsnmaSequence, SetEnabledFalseStopsAtTheRejectedTimesyncSwitch) {
  auto b = Authenticating();
  b.valset[kTimesync] = Answer::kNak;
  BridgeRig rig(b);
  EXPECT_EQ(rig.bridge->SetEnabled({}, false).error(), "CFG-GAL-OSNMA_TIMESYNC disable rejected (NAK)");
  EXPECT_TRUE(rig.bridge->isEnabled());
  EXPECT_EQ(rig.Commands(), std::vector<UbxBytes>{Valset(kTimesync, 0)});

  rig.receiver.Behave(Authenticating());
  rig.receiver.stand_in.ClearFrames();
  EXPECT_TRUE(rig.bridge->SetEnabled({}, false).ok());
  EXPECT_FALSE(rig.bridge->isEnabled());
  EXPECT_TRUE(rig.bridge->SetEnabled({}, false).ok());  // already off: nothing sent
  EXPECT_EQ(rig.Commands(), (std::vector<UbxBytes>{Valset(kTimesync, 0), Valset(kUseOsnma, 0), Valset(kOnlyAuth, 0),
                                                   Valset(kOnlyAuth2, 0)}));
  EXPECT_EQ(rig.Lines(LogLevel::kInfo),
            (std::vector<std::string>{"OSNMA:CFG-GAL-USE_OSNMA set to false. Cmd: Success",
                                      "OSNMA:CFG-NAVSPG-ONLY_AUTHDATA / CFG-NAV2-NAVSPG_ONLY_AUTHDATA set to false. Cmd: Success"}));
}

TEST(OsnmaSequence, EnableRejectedByTheReceiverNamesOsnmaSupport) {
  auto b = Authenticating();
  b.valset[kUseOsnma] = Answer::kNak;
  BridgeRig rig(b, [](Config& c) { c.Enabled = false; });
  EXPECT_EQ(rig.bridge->SetEnabled({}, true).error(),
            "CFG-GAL-USE_OSNMA rejected (NAK) — receiver may not support OSNMA");
  EXPECT_FALSE(rig.bridge->isEnabled());
}

TEST(OsnmaPolls, WrongMacltWithTwoSatellites) {
  auto b = Authenticating();
  b.sec_osnma.wrong_maclt = true;
  b.sec_osnma.auth_svs = 1;
  b.sec_osnma.svs = {{19, true}, {27, false}};
  BridgeRig rig(b);
  const auto status = rig.bridge->pollSecOsnma({});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->AuthSVs, 1);
  EXPECT_EQ(rig.Lines(LogLevel::kWarn),
            std::vector<std::string>{
                "SEC-OSNMA: warnings — noData=false wrongData=false wrongFlxMac=false wrongMaclt=true"});
  std::vector<std::string> sv_lines;
  for (const auto& l : rig.Lines(LogLevel::kDebug)) {
    if (l.rfind("SEC-OSNMA: SV", 0) == 0) sv_lines.push_back(l);
  }
  EXPECT_EQ(sv_lines, (std::vector<std::string>{"SEC-OSNMA: SV 19 authentication status: OK",
                                                "SEC-OSNMA: SV 27 authentication status: FAILED"}));
  EXPECT_EQ(rig.receiver.stand_in.Frames().back().raw, (UbxBytes{0xB5, 0x62, 0x27, 0x0A, 0x00, 0x00, 0x31, 0xBA}));
}

TEST(OsnmaPolls, ALateAnswerIsNotTakenByTheNextPoll) {
  auto b = Authenticating();
  b.sec_osnma.auth_svs = 1;
  b.sec_osnma_delay = 4s;
  BridgeRig rig(b);
  EXPECT_FALSE(rig.bridge->pollSecOsnma({}));
  EXPECT_TRUE(rig.logs.Has("OSNMA status: SEC-OSNMA poll timed out"));
  std::this_thread::sleep_for(1500ms);  // the late answer now waits in the queue
  auto fresh = Authenticating();
  fresh.sec_osnma.auth_svs = 5;
  rig.receiver.Behave(fresh);
  const auto status = rig.bridge->pollSecOsnma({});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->AuthSVs, 5);
}

TEST(OsnmaPolls, ValGetNakIsSilentAndATimeoutIsADebugLine) {
  auto b = Authenticating();
  b.valget = Answer::kNak;
  BridgeRig rig(b);
  rig.bridge->pollCfgGalUseOSNMA({});
  EXPECT_EQ(rig.receiver.stand_in.FramesOf(0x06, 0x8B).size(), 1u);
  for (const auto& l : rig.Lines(LogLevel::kDebug)) EXPECT_EQ(l.find("query failed"), std::string::npos) << l;

  b.valget = Answer::kSilent;
  rig.receiver.Behave(b);
  rig.bridge->pollCfgGalUseOSNMA({});
  EXPECT_TRUE(rig.logs.Has(
      "OSNMA status: CFG-GAL-USE_OSNMA query failed: ACK timeout for CFG-VALGET (CFG-GAL-USE_OSNMA)"));
}

TEST(OsnmaPolls, StartPollsOnceAndTheTimeTrustedLoopFollowsItsSetting) {
  for (const auto interval : {base::Duration::zero(), base::kSecond}) {
    BridgeRig rig(Authenticating(), [&](Config& c) { c.TimeTrustedPollInterval = interval; });
    rig.proxy.SetAnchor(OsnmaProxy::NotFound());
    ASSERT_TRUE(rig.bridge->Start({}).ok());
    // The one-shot status poll, in order.
    std::vector<std::pair<int, int>> first;
    for (const auto& f : rig.receiver.stand_in.Frames()) first.emplace_back(f.cls, f.id);
    EXPECT_EQ(first, (std::vector<std::pair<int, int>>{
                         {0x06, 0x8B}, {0x01, 0x64}, {0x27, 0x0A}, {0x27, 0x09}, {0x01, 0x43}, {0x01, 0x07}, {0x01, 0x21}}));
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(rig.bridge->Stop().ok());
    const auto polls = rig.receiver.stand_in.FramesOf(0x01, 0x64).size();
    if (interval == base::Duration::zero()) {
      EXPECT_EQ(polls, 1u);
    } else {
      EXPECT_GE(polls, 3u);
    }
    EXPECT_GE(rig.receiver.stand_in.FramesOf(0x27, 0x0A).size(), 3u);
    EXPECT_GE(rig.receiver.stand_in.FramesOf(0x27, 0x09).size(), 3u);
    // Nothing is polled once stopped.
    const auto total = rig.receiver.stand_in.Frames().size();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(rig.receiver.stand_in.Frames().size(), total);
  }
}

}  // namespace
}  // namespace velkarin::gnss::osnma
