// The send time of the port's own Delay_Req and Pdelay_Req: the kernel's
// transmit stamp on the precise clock when the socket reports one, the
// reading taken before the send when it does not, and an exchange that is
// answered before its send step has filed that time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "client_support.h"

namespace velkarin::ptp::testing {
namespace {

// The fake CLOCK_REALTIME the event socket pairs with the precise clock.
constexpr std::int64_t kTxRealtime = 1'800'000'000 * kS;

// What a stamped send of the event socket does: the send takes
// `send_takes` on the precise clock, and the kernel reports a stamp
// `stamp_age` before the real-time reading that follows (none: no stamp).
// With `hold` set the send step stays inside the send until Release, as a
// slow send on a fast link does while the answer comes back.
struct TxStampScript {
  std::atomic<std::int64_t>* precise = nullptr;
  std::int64_t send_takes = 60 * kUs;
  std::optional<std::int64_t> stamp_age = 20 * kUs;

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int inside = 0;  // sends now waiting in the held send

  std::optional<std::int64_t> Stamp() {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [this] { return !hold; });
    --inside;
    *precise += send_takes;
    if (!stamp_age) return std::nullopt;
    return kTxRealtime - *stamp_age;
  }
  bool WaitInside() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [this] { return inside > 0; });
  }
  void Hold(bool on) {
    std::lock_guard lock(mu);
    hold = on;
    cv.notify_all();
  }
};

// A socket of the in-memory fabric whose stamped sends follow the script.
class TxStampSocket final : public platform::UdpSocket {
 public:
  TxStampSocket(std::unique_ptr<platform::UdpSocket> inner, TxStampScript& script)
      : inner_(std::move(inner)), script_(script) {}
  std::uint16_t LocalPort() const override { return inner_->LocalPort(); }
  base::Status JoinMulticast(const platform::IPAddress& group) override { return inner_->JoinMulticast(group); }
  base::Result<platform::ReceivedDatagram> Receive(std::span<std::uint8_t> data,
                                                   std::span<std::uint8_t> control) override {
    return inner_->Receive(data, control);
  }
  base::Status SendTo(std::span<const std::uint8_t> data, const platform::UdpAddress& to,
                      const platform::SendFrom& from) override {
    return inner_->SendTo(data, to, from);
  }
  platform::StampedSend SendStamped(std::span<const std::uint8_t> data, const platform::UdpAddress& to) override {
    base::Status sent = inner_->SendTo(data, to);
    if (!sent.ok()) return {std::move(sent), std::nullopt};
    return {{}, script_.Stamp()};
  }
  void Stop() override { inner_->Stop(); }
  bool Stopped() const override { return inner_->Stopped(); }

 private:
  std::unique_ptr<platform::UdpSocket> inner_;
  TxStampScript& script_;
};

class TxStampNetwork final : public platform::UdpNetwork {
 public:
  TxStampNetwork(platform::UdpNetwork& inner, TxStampScript& script) : inner_(inner), script_(script) {}
  base::Result<std::unique_ptr<platform::UdpSocket>> Bind(const platform::UdpSocketOptions& options) override {
    auto bound = inner_.Bind(options);
    if (!bound.ok()) return base::MakeError(bound.error());
    return std::unique_ptr<platform::UdpSocket>(std::make_unique<TxStampSocket>(std::move(bound).value(), script_));
  }

 private:
  platform::UdpNetwork& inner_;
  TxStampScript& script_;
};

class ClientTxStamps : public ClientFixture {
 protected:
  ClientTxStamps() {
    script_.precise = &clock_;
    event_.reset();  // the fixture's own event socket gives way to the stamping one
    event_ = PTPSocket::NewGeneralSocket(
        kEventPort, done_.get_token(), &queue_, true, true,
        {&network_, [this] { return base::WallTime::FromUnixNanos(clock_.load()); }, [] { return kTxRealtime; }});
  }
  ~ClientTxStamps() override {
    script_.Hold(false);
    event_.reset();
  }

  std::uint16_t LastRequestSequence() {
    HeaderField h;
    EXPECT_TRUE(h.Decode(SentTo(kEventPort).back().data));
    return h.SequenceId;
  }
  // Sends the Sync of exchange k (one a second, handled 100 µs into the
  // second) and waits until its request is on the wire.
  std::int64_t StartExchange(Client& c, int k, std::int64_t sync_forward) {
    const std::int64_t local = kLocalStart + k * kS;
    clock_ = local + 100 * kUs;
    const std::size_t before = SentTo(kEventPort).size();
    c.HandleMessage(master_.Sync(static_cast<std::uint16_t>(100 + k), local + kMs, local + sync_forward));
    EXPECT_TRUE(WaitSent(kEventPort, before + 1));
    return local;
  }
  std::shared_ptr<Client> Following(const core::sources::TimeSourceConfiguration& source) {
    auto c = Make(source);
    c->DoBMCReset(master_.Best());
    return c;
  }
  void ClearObservations() {
    std::lock_guard lock(mu_);
    observations_.clear();
  }

  TxStampScript script_;
  TxStampNetwork network_{*host_, script_};
};

// The master is 1 ms ahead; the Sync takes 50 µs; the Delay_Req leaves 40
// µs after the send step's first reading (the send takes 60 µs, the stamp
// is read 20 µs after it) and takes 30 µs. Only the kernel's time gives the
// true 40 µs delay and +990 µs offset; the reading before the send makes
// the delay 20 µs longer and the offset 20 µs larger.
TEST_F(ClientTxStamps, DelayRequestSendTimeIsTheKernelStampWhenItIsUsable) {
  struct Row {
    const char* what;
    std::optional<std::int64_t> stamp_age;
    std::int64_t offset_ns;
    std::int64_t delay_ns;
  };
  const Row rows[] = {
      {"kernel stamp", 20 * kUs, 990 * kUs, 40 * kUs},
      {"no stamp", std::nullopt, 1010 * kUs, 60 * kUs},
      {"stamp over 1 s old (host clock stepped)", 2 * kS, 1010 * kUs, 60 * kUs},
      {"stamp after the reading", -5 * kUs, 1010 * kUs, 60 * kUs},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ClearObservations();
    script_.stamp_age = row.stamp_age;
    auto c = Following(PtpSource());
    for (int k = 0; k < 8; ++k) {
      const std::int64_t local = StartExchange(*c, k, 50 * kUs);
      ASSERT_TRUE(WaitRequestsFiled(*c, static_cast<std::uint64_t>(k + 1)));
      const std::int64_t left = local + 140 * kUs;
      c->HandleMessage(master_.DelayResp(LastRequestSequence(), left + kMs + 30 * kUs, kFixtureLocal));
    }
    ASSERT_TRUE(WaitObservations(7));
    const auto obs = Observations();
    EXPECT_EQ(obs[6].Offset.count(), row.offset_ns);
    EXPECT_EQ(obs[6].Oneway.count(), row.delay_ns);
  }
}

TEST_F(ClientTxStamps, AnAnswerBeforeTheSendStepFiledItsTimeCompletesTheExchange) {
  struct Row {
    const char* strategy;
  };
  for (const Row row : {Row{""}, Row{"p2p"}}) {
    SCOPED_TRACE(row.strategy);
    ClearObservations();
    script_.stamp_age = 20 * kUs;
    auto source = PtpSource();
    source.ExternalClockConfig.delay_strategy = row.strategy;
    const bool peer = std::string_view(row.strategy) == "p2p";
    auto c = Following(source);
    for (int k = 0; k < 8; ++k) {
      script_.Hold(true);
      const std::int64_t local = StartExchange(*c, k, peer ? 40 * kUs : 50 * kUs);
      ASSERT_TRUE(script_.WaitInside());
      const std::uint16_t seq = LastRequestSequence();
      const std::int64_t left = local + 140 * kUs;
      if (peer) {
        // Responder 1 ms ahead: receipt 40 µs after the request left,
        // answer 2 µs later, back 40 µs after that.
        const std::int64_t t2p2p = left + kMs + 40 * kUs;
        c->HandleMessage(master_.PDelayResp(seq, t2p2p, left + 82 * kUs, kFixtureLocal, true));
        c->HandleMessage(master_.PDelayRespFollowUp(seq, t2p2p + 2 * kUs, kFixtureLocal));
      } else {
        c->HandleMessage(master_.DelayResp(seq, left + kMs + 30 * kUs, kFixtureLocal));
      }
      script_.Hold(false);
      ASSERT_TRUE(WaitRequestsFiled(*c, static_cast<std::uint64_t>(k + 1)));
      if (peer) {
        EXPECT_EQ(c->CurrentOffsets()->LastUniDelay().count(), 40 * kUs) << "exchange " << k;
      }
    }
    if (!peer) {
      ASSERT_TRUE(WaitObservations(7));
      const auto obs = Observations();
      EXPECT_EQ(obs[6].Offset.count(), 990 * kUs);
      EXPECT_EQ(obs[6].Oneway.count(), 40 * kUs);
    }
  }
}

}  // namespace
}  // namespace velkarin::ptp::testing
