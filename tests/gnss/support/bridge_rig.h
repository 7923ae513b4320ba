#pragma once
// A trust bridge wired to both stand-ins: the receiver on a pseudo-terminal
// and the proxy over HTTP, with the agent's clock fixed at
// 2025-03-04 05:06:07.123456789 UTC so assistance frames are exact.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gnss/osnma/trust_bridge.h"
#include "osnma_proxy/osnma_proxy.h"
#include "support/log_capture.h"
#include "support/osnma_json.h"
#include "support/receiver_rig.h"

namespace velkarin::gnss::testing {

inline constexpr std::int64_t kFixedNow = 1'741'064'767'123'456'789;
inline constexpr const char* kBridgeLogger = "OSNMA/TrustBridge";

// A receiver that acknowledges everything and authenticates two satellites.
inline fixtures::ReceiverBehaviour Authenticating() {
  fixtures::ReceiverBehaviour b;
  b.sec_osnma.auth_svs = 2;
  b.sec_osnma.svs = {{11, true}, {12, true}};
  return b;
}

inline osnma::Config BridgeConfig(const std::string& url) {
  osnma::Config c = osnma::DefaultConfig();
  c.Enabled = true;
  c.ProxyURL = url;
  c.HTTPTimeout = 2 * base::kSecond;
  return c;
}

class BridgeRig {
 public:
  explicit BridgeRig(fixtures::ReceiverBehaviour behaviour = Authenticating(),
                     std::function<void(osnma::Config&)> tweak = nullptr)
      : receiver(std::move(behaviour)) {
    receiver.Open();
    for (int i = 0; i < 200 && receiver.device().GnssModule() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(receiver.device().GnssModule(), 5);  // the stand-in is a MAX-M10S: RAM layer only
    receiver.stand_in.ClearFrames();
    osnma::Config c = BridgeConfig(proxy.Url());
    if (tweak) tweak(c);
    osnma::BridgeEnvironment env = osnma::DefaultBridgeEnvironment();
    env.now = [] { return base::WallTime::FromUnixNanos(kFixedNow); };
    bridge = *osnma::NewTrustBridge(c, core::Logger(kBridgeLogger), env);
    bridge->SetGNSSDevice(receiver.receiver->Device());
  }
  ~BridgeRig() {
    if (bridge) (void)bridge->Stop();
    bridge.reset();
  }

  // The configuration and assistance frames the receiver got, in order.
  std::vector<fixtures::UbxBytes> Commands() const {
    std::vector<fixtures::UbxBytes> out;
    for (const auto& f : receiver.stand_in.Frames()) {
      if (f.cls == 0x06 || f.cls == 0x13) out.push_back(f.raw);
    }
    return out;
  }
  // The bridge's own lines at one level.
  std::vector<std::string> Lines(core::LogLevel level) const {
    return logs.Of(kBridgeLogger, level);
  }

  LogCapture logs;
  ReceiverRig receiver;
  fixtures::OsnmaProxy proxy;
  std::shared_ptr<osnma::TrustBridge> bridge;
};

// Expected frames, spelled out byte by byte.
inline fixtures::UbxBytes Valset(std::uint32_t key, std::uint8_t value, std::uint8_t layers = 1) {
  return fixtures::UbxEncode(0x06, 0x8A,
                             {0, layers, 0, 0, static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8),
                              static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 24), value});
}
inline fixtures::UbxBytes TimeUtc(std::uint16_t accuracy) {
  return fixtures::UbxEncode(0x13, 0x40,
                             {0x10, 0, 0, 18, 0xE9, 0x07, 3, 4, 5, 6, 7, 1, 0x15, 0xCD, 0x5B, 0x07,
                              static_cast<std::uint8_t>(accuracy), static_cast<std::uint8_t>(accuracy >> 8), 0, 0, 0,
                              0, 0, 0});
}
inline fixtures::UbxBytes MerkleRoot() {
  fixtures::UbxBytes p{0x08, 0, 0, 0};
  p.resize(36, 0xAA);
  return fixtures::UbxEncode(0x13, 0x02, p);
}
inline fixtures::UbxBytes PublicKey(std::uint8_t pkid = 7) {
  fixtures::UbxBytes p{0x07, 0, static_cast<std::uint8_t>(0x10 | pkid), 0, 0x02};
  p.resize(37, 0xBB);
  p.resize(72, 0);
  return fixtures::UbxEncode(0x13, 0x02, p);
}

inline constexpr std::uint32_t kAckAiding = 0x10110025, kOnlyAuth = 0x101100DD, kOnlyAuth2 = 0x10170003,
                               kUseOsnma = 0x10350005, kTimesync = 0x10350009, kSfrbx = 0x20910232;

// EnableOSNMA: authenticated-only navigation on both outputs, then OSNMA.
inline std::vector<fixtures::UbxBytes> EnableOsnmaFrames() {
  return {Valset(kOnlyAuth, 1), Valset(kOnlyAuth2, 1), Valset(kUseOsnma, 1)};
}

// The switches and time of every injection: ACK aiding, time, OSNMA,
// time sync, OSNMA again, raw subframes.
inline std::vector<fixtures::UbxBytes> InjectionFrames(std::uint16_t accuracy) {
  std::vector<fixtures::UbxBytes> out{Valset(kAckAiding, 1), TimeUtc(accuracy)};
  for (auto& f : EnableOsnmaFrames()) out.push_back(f);
  out.push_back(Valset(kTimesync, 1));
  for (auto& f : EnableOsnmaFrames()) out.push_back(f);
  out.push_back(fixtures::UbxEncode(0x06, 0x8A, {0, 1, 0, 0, 0x32, 0x02, 0x91, 0x20, 1}));
  return out;
}

}  // namespace velkarin::gnss::testing
