// The tick, the receiver, the grant and sweep tasks and the callers'
// updates all at once on one master side.
#include <gtest/gtest.h>

#include <thread>

#include "ptp/server/server.h"
#include "server_support.h"

namespace velkarin::ptp {
namespace {

std::vector<std::uint8_t> Request(std::uint8_t n, std::uint8_t type, std::uint32_t duration) {
  RequestUnicastTransmissionTLV tlv;
  tlv.MessageType = static_cast<std::uint8_t>(type << 4);
  tlv.LogMessageInterval = type == kAnnounce ? 0 : -7;
  tlv.Duration = duration;
  PortIDField from = testing::kClientPort;
  from.ClockIdentity.Id[7] = n;
  auto bytes = EncodeRequest({kVersion2008, 24, from, n}, testing::kMasterPort, tlv);
  return {bytes.begin(), bytes.end()};
}

class ServerConcurrencyTest : public testing::ServerFixture {};

TEST_F(ServerConcurrencyTest, TickReceiverGrantsSweepsAndUpdatesTogether) {
  auto config = testing::ServingConfig();
  config.serve_unicast = true;
  config.serve_sptp = true;
  config.sync_interval = -7;
  config.delayrequest_interval = -7;
  auto server = Make(config);
  server->InitialiseTessarin(true);

  std::jthread clock([this](std::stop_token stop) {
    for (int i = 0; i < 4000 && !stop.stop_requested(); ++i) {
      if (!time_.WaitForSleepers(1)) return;
      time_.Advance(kTickPeriod);
    }
  });
  std::jthread updates([&](std::stop_token stop) {
    for (int i = 0; i < 200 && !stop.stop_requested(); ++i) {
      AnnounceMesageUpdate u;
      u.ChangeMask = AnnounceMesageUpdate::kClockClass;
      u.ClockQuality.ClockClass = i % 2 ? 6 : 7;
      (void)server->UpdateAnnounceMessage(u);
      server->UpdateTAI(std::chrono::seconds(37));
      (void)server->GetTimeslotInformation(i % 2 == 0);
      server->DoBMCReset(Best(i % 3 ? testing::kMasterPort : testing::kClientPort));
    }
  });
  auto channel = server->GetMessageChannel();
  for (int round = 0; round < 50; ++round) {
    for (std::uint8_t n = 1; n <= 8; ++n) {
      const std::uint8_t type = n % 3 == 0 ? kAnnounce : n % 3 == 1 ? kSync : kDelayResp;
      ASSERT_TRUE(channel->Send(Inbound(Request(n, type, round % 5 == 4 ? 0 : 2), testing::kClockStart),
                                done_.get_token()));
    }
    MessageOrigin origin{kVersion2008, 24, testing::kClientPort, static_cast<std::uint16_t>(round)};
    auto req = MakeDelayRequest(origin, round % 2 == 0).Encode();
    req[6] |= round % 4 == 0 ? kFlagProfileSpecific1 : 0;
    ASSERT_TRUE(channel->Send(Inbound({req.begin(), req.end()}, testing::kClockStart), done_.get_token()));
  }
  updates.join();
  clock.join();
  server->Drain();
  EXPECT_GT(Sent().size(), 100u);
}

}  // namespace
}  // namespace velkarin::ptp
