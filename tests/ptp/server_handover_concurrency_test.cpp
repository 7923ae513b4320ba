// What the port hands its master side while the tick is busy sending: the
// receiver must go on taking CANCELs and answering Delay_Reqs, and the
// grant task must not reorder a REQUEST and the CANCEL right behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ptp/server/server.h"
#include "server_support.h"

namespace velkarin::ptp::server_handover_test {
namespace {

using platform::IPAddress;
using platform::UdpAddress;

// Sends of the sockets bound through it wait while the gate is shut, as
// on a link that takes its time; reads pass straight through.
class SendGate {
 public:
  void Shut() {
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      shut_ = false;
    }
    opened_.notify_all();
  }
  // True once a send has waited at the shut gate.
  bool Holding() const {
    std::lock_guard lock(mu_);
    return holding_;
  }
  void Pass() {
    std::unique_lock lock(mu_);
    if (shut_) holding_ = true;
    opened_.wait(lock, [this] { return !shut_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable opened_;
  bool shut_ = false;
  bool holding_ = false;
};

class GatedSocket final : public platform::UdpSocket {
 public:
  GatedSocket(std::unique_ptr<platform::UdpSocket> inner, SendGate& gate) : inner_(std::move(inner)), gate_(gate) {}
  std::uint16_t LocalPort() const override { return inner_->LocalPort(); }
  base::Status JoinMulticast(const IPAddress& group) override { return inner_->JoinMulticast(group); }
  base::Result<platform::ReceivedDatagram> Receive(std::span<std::uint8_t> data,
                                                   std::span<std::uint8_t> control) override {
    return inner_->Receive(data, control);
  }
  base::Status SendTo(std::span<const std::uint8_t> data, const UdpAddress& to,
                      const platform::SendFrom& from) override {
    gate_.Pass();
    return inner_->SendTo(data, to, from);
  }
  platform::BatchSendResult SendBatch(std::span<const platform::OutgoingDatagram> batch) override {
    gate_.Pass();
    return inner_->SendBatch(batch);
  }
  void Stop() override { inner_->Stop(); }
  bool Stopped() const override { return inner_->Stopped(); }

 private:
  std::unique_ptr<platform::UdpSocket> inner_;
  SendGate& gate_;
};

class GatedNetwork final : public platform::UdpNetwork {
 public:
  GatedNetwork(platform::UdpNetwork& inner, SendGate& gate) : inner_(inner), gate_(gate) {}
  base::Result<std::unique_ptr<platform::UdpSocket>> Bind(const platform::UdpSocketOptions& options) override {
    auto bound = inner_.Bind(options);
    if (!bound.ok()) return base::MakeError(bound.error());
    return std::unique_ptr<platform::UdpSocket>(std::make_unique<GatedSocket>(std::move(*bound), gate_));
  }

 private:
  platform::UdpNetwork& inner_;
  SendGate& gate_;
};

Message HandoverRequest(int n, std::uint8_t type, std::int8_t interval) {
  RequestUnicastTransmissionTLV tlv;
  tlv.MessageType = static_cast<std::uint8_t>(type << 4);
  tlv.LogMessageInterval = interval;
  tlv.Duration = 600;
  auto bytes = EncodeRequest({kVersion2008, 24, testing::NumberedClientPort(n), 1}, testing::kMasterPort, tlv);
  return testing::ServerFixture::Inbound({bytes.begin(), bytes.end()}, testing::kClockStart, 0,
                                         {testing::NumberedClientIP(n), 320, {}});
}

Message HandoverCancel(int n, std::uint8_t type) {
  CancelUnicastTransmissionTLV tlv;
  tlv.MessageType = static_cast<std::uint8_t>(type << 4);
  auto bytes = EncodeCancel({kVersion2008, 24, testing::NumberedClientPort(n), 2}, testing::kMasterPort, tlv);
  return testing::ServerFixture::Inbound({bytes.begin(), bytes.end()}, testing::kClockStart, 0,
                                         {testing::NumberedClientIP(n), 320, {}});
}

core::ClockConfig HandoverConfig() {
  auto c = testing::ServingConfig();
  c.serve_multicast = false;
  c.serve_unicast = true;
  c.sync_interval = -4;
  c.delayrequest_interval = -4;
  return c;
}

// The Signalling the master sent whose (first) TLV is of this type.
std::size_t SignallingWithTLV(const std::vector<platform::MemoryDatagram>& sent, std::uint16_t type) {
  std::size_t n = 0;
  for (const auto& d : sent) {
    if (d.data.size() < SignallingMessage::kSize + 2 || (d.data[0] & 0x0F) != kSignalling) continue;
    n += ((d.data[SignallingMessage::kSize] << 8) | d.data[SignallingMessage::kSize + 1]) == type;
  }
  return n;
}

class ServerHandoverTest : public testing::ServerFixture {
 protected:
  // Hands a datagram to the receiver task, as the port does.
  void Hand(const Message& m) { ASSERT_TRUE(server_->GetMessageChannel()->Send(m, done_.get_token())); }
  std::int64_t SyncSubscriptions() const { return server_->GetUnicastManager()->Counts().SyncSubscriptions; }
  std::int64_t DelaySubscriptions() const {
    return server_->GetUnicastManager()->Counts().DelayRequestSubscriptions;
  }

  std::unique_ptr<Server> server_;
};

// The slot a tick serves is sent through an Event socket whose sends are
// held: meanwhile every CANCEL takes effect and is acknowledged, and a
// Delay_Req is answered. The held Syncs then go out, in slot order, each
// with its subscriber's sequence id.
TEST_F(ServerHandoverTest, ReceiverKeepsUpWhileATimeslotsSendsAreHeld) {
  constexpr int kClients = 300;
  SendGate gate;
  auto gated_host = fabric_.Host(IPAddress::V4(192, 0, 2, 11));
  GatedNetwork gated(*gated_host, gate);
  auto event = PTPSocket::NewGeneralSocket(kEventPort, done_.get_token(), &queue_, true, true, {&gated});
  auto config = HandoverConfig();
  config.sync_interval = 0;
  config.delayrequest_interval = 0;
  server_ = Server::NewServer(channels_, {general_.get(), event.get()}, nullptr, &stats_, nullptr, config,
                              testing::kMasterPort, Env());
  server_->Start();
  for (int n = 0; n < kClients; ++n) Hand(HandoverRequest(n, kSync, 0));
  Hand(HandoverRequest(0, kDelayResp, 0));
  server_->Drain();
  ASSERT_EQ(SyncSubscriptions(), kClients);
  // Past the silent ticks up to the next whole second: the next tick
  // serves a seconds slot, which holds every subscriber.
  const int ticks = static_cast<int>((kSilentTicks / kTicksPerSecond + 1) * kTicksPerSecond);
  Ticks(*server_, ticks);
  const std::size_t sent_before = Sent().size();

  gate.Shut();
  std::jthread tick([this] { server_->DoPeriodicTasks(); });
  ASSERT_TRUE(testing::Eventually([&] { return gate.Holding(); }));
  std::jthread canceller([this] {
    for (int n = 0; n < kClients; ++n) Hand(HandoverCancel(n, kSync));
    MessageOrigin origin{kVersion2008, 24, testing::NumberedClientPort(0), 7};
    const auto req = MakeDelayRequest(origin, true).Encode();
    Hand(Inbound({req.begin(), req.end()}, testing::kClockStart, 0, {testing::NumberedClientIP(0), 320, {}}));
  });
  std::size_t acknowledged = 0;
  const bool kept_up = testing::Eventually([&] {
    const auto sent = Sent();
    acknowledged = SignallingWithTLV(sent, kAcknowledgeCancelUnicastTransmission);
    const bool answered = std::any_of(sent.begin(), sent.end(), [](const auto& d) {
      return !d.data.empty() && (d.data[0] & 0x0F) == kDelayResp;
    });
    // Read from what went out: the manager's lock is what may be stuck.
    return acknowledged == kClients && answered;
  });
  gate.Open();
  tick.join();
  canceller.join();
  server_->Drain();
  EXPECT_TRUE(kept_up) << acknowledged << " CANCELs acknowledged while the sends were held";
  EXPECT_EQ(SyncSubscriptions(), 0);

  std::vector<IPAddress> order;
  const auto sent = Sent();
  for (std::size_t i = sent_before; i < sent.size(); ++i) {
    const auto& d = sent[i];
    if (d.data.empty() || (d.data[0] & 0x0F) != kSync) continue;
    HeaderField h;
    ASSERT_TRUE(h.Decode(d.data));
    EXPECT_EQ(h.SequenceId, 0);
    order.push_back(d.to.ip);
  }
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kClients));
  for (int n = 0; n < kClients; ++n) EXPECT_EQ(order[static_cast<std::size_t>(n)], testing::NumberedClientIP(n)) << n;
}

// Each client asks and at once cancels, while the tick serves: whatever
// the grant task has not yet added when the CANCEL arrives, nothing is
// left, and every grant has its acknowledgement.
TEST_F(ServerHandoverTest, CancelRightAfterItsRequestLeavesNoSubscription) {
  constexpr int kClients = 200;
  server_ = Make(HandoverConfig());
  std::jthread clock([this](std::stop_token stop) {
    for (int i = 0; i < 4000 && !stop.stop_requested(); ++i) {
      if (!time_.WaitForSleepers(1)) return;
      time_.Advance(kTickPeriod);
    }
  });
  for (int n = 0; n < kClients; ++n) {
    for (std::uint8_t type : {kSync, kDelayResp}) {
      Hand(HandoverRequest(n, type, -4));
      Hand(HandoverCancel(n, type));
    }
  }
  server_->Drain();
  clock.request_stop();
  clock.join();
  EXPECT_EQ(SyncSubscriptions(), 0);
  EXPECT_EQ(DelaySubscriptions(), 0);
  const auto sent = Sent();
  EXPECT_EQ(SignallingWithTLV(sent, kGrantUnicastTransmission), 2u * kClients);
  EXPECT_EQ(SignallingWithTLV(sent, kAcknowledgeCancelUnicastTransmission), 2u * kClients);
}

}  // namespace
}  // namespace velkarin::ptp::server_handover_test
