// Unicast negotiation against ptp4l as a unicast master (unicast_listen,
// no multicast service): our REQUESTs for Announce, Sync and Delay_Resp are
// granted, the GRANTs renew our subscriptions, unicast Sync flows at the
// asked rate, and after our CANCELs it stops. The sockets are made on a
// thread inside the node's namespace; the negotiation runs in this process
// on the real time base.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/timer_service.h"
#include "fixtures/netns_thread.h"
#include "fixtures/ptp_netns.h"
#include "ptp/client/signalling.h"
#include "ptp/client/subscriptions.h"
#include "ptp/ptp_test_support.h"
#include "ptp/sockets/ptp_socket.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;
using namespace velkarin::ptp;
using platform::IPAddress;

const PortIDField kNegotiator{{{0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x0A}}, 1};
// ptp4l's identity from its fixed MAC 02:00:00:00:00:01.
const PortIDField kPtp4lPort{{{0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x01}}, 1};
const platform::UdpAddress kPtp4lGeneral{IPAddress::V4(192, 0, 2, 1), kGeneralPort, {}};

// A port with real sockets: it sends through the general socket and feeds
// every Signalling datagram to the handler; it counts unicast Syncs.
class NetnsPort final : public SignallingPort {
 public:
  explicit NetnsPort(const std::string& ns) {
    const bool entered = fixtures::RunInNamespace(ns, [&] {
      event_ = PTPSocket::NewGeneralSocket(kEventPort, done_.get_token(), &queue_, false, false);
      general_ = PTPSocket::NewGeneralSocket(kGeneralPort, done_.get_token(), &queue_, false, false);
      event_->RunSocket();
      general_->RunSocket();
    });
    EXPECT_TRUE(entered) << "cannot enter " << ns;
  }
  ~NetnsPort() override { done_.request_stop(); }

  // Hands Signalling to the handler until stopped.
  void Run(UnicastSubscriptions& subs) {
    receiver_ = std::jthread([this, &subs](std::stop_token stop) {
      while (auto data = queue_.Receive(stop)) {
        Message message;
        message.Data = std::move(*data);
        if (!message.Header.Decode(message.Data.DataBuffer.Data)) continue;
        if (message.Header.GetType() == kSignalling) ReceiveSignallingMessage(*this, subs, message);
        if (message.Header.GetType() == kSync && (message.Header.FlagField[0] & kFlagUnicast) != 0) ++syncs_;
      }
    });
  }
  void StopReceiving() { receiver_ = {}; }
  int Syncs() const { return syncs_.load(); }

  void SendSignalling(std::span<const std::uint8_t> bytes, const platform::UdpAddress& to) override {
    general_->WriteMessage(bytes, to);
  }
  std::uint8_t SignallingDomain() const override { return 0; }
  std::uint8_t SignallingVersion() const override { return kVersion2008; }
  const PortIDField& LocalPortId() const override { return kNegotiator; }
  PortIDField RemotePortId() const override { return kPtp4lPort; }
  std::uint16_t NextSignallingSequence() override { return sequence_++; }
  const core::Logger& GetLogger() const override { return logger_; }
  Statistics& Stats() override { return stats_; }
  base::TimerService& SubscriptionTimers() override { return timers_; }
  std::string SignallingInterface() const override { return ""; }
  std::int8_t DesiredInterval(std::uint8_t type) const override { return type == kAnnounce ? 0 : -4; }
  void SetGrantedInterval(std::uint8_t type, std::int8_t interval) override {
    std::lock_guard lock(mu_);
    granted_[type] = interval;
  }
  bool HandToMasterSide(const Message&) override { return false; }
  bool HandGrantToSimulator(const platform::UdpAddress&, const GrantUnicastTransmissionTLV&, const PortIDField&,
                            const PortIDField&) override {
    return false;
  }
  std::map<std::uint8_t, std::int8_t> Granted() const {
    std::lock_guard lock(mu_);
    return granted_;
  }

 private:
  std::stop_source done_;
  MessageDataQueue queue_{256};
  std::unique_ptr<PTPSocket> event_, general_;
  std::atomic<std::uint16_t> sequence_{0};
  core::Logger logger_{"PTP/Client/0"};
  Statistics stats_{0, nullptr, false, false, ""};
  mutable std::mutex mu_;
  std::map<std::uint8_t, std::int8_t> granted_;
  std::atomic<int> syncs_{0};
  base::TimerService timers_{base::RealTimeBase()};
  std::jthread receiver_;
};

bool WaitForNegotiation(const std::function<bool()>& done, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST(SubscriptionsPtp4l, GrantsRenewSubscriptionsAndCancelsEndTheService) {
  ptp::testing::LogCapture logs;
  PtpNetwork net;
  const auto ns = net.AddNode("subs", 10);
  const auto master = net.AddNode("um", 1);
  net.Ptp4l(master, "um",
            "unicast_listen 1\ninhibit_multicast_service 1\nmasterOnly 1\nlogSyncInterval -4\n"
            "logMinDelayReqInterval -4\nlogAnnounceInterval 0\n");
  NetnsPort port(ns);
  UnicastSubscriptions subs(port);
  struct StopAtEnd {  // the receiver ends before the subscriptions go
    NetnsPort& port;
    ~StopAtEnd() { port.StopReceiving(); }
  } stop_at_end{port};
  port.Run(subs);
  std::this_thread::sleep_for(1s);  // ptp4l up

  subs.RenewOrCreate(kPtp4lGeneral, kAnnounce, base::Duration{0}, kAllPorts, kNegotiator);
  subs.RenewOrCreate(kPtp4lGeneral, kSync, base::Duration{0}, kPtp4lPort, kNegotiator);
  subs.RenewOrCreate(kPtp4lGeneral, kDelayResp, base::Duration{0}, kPtp4lPort, kNegotiator);

  // Until granted the subscriptions retry on their back-off.
  ASSERT_TRUE(WaitForNegotiation([&] { return port.Granted().size() == 3; }, 30s)) << port.Granted().size();
  EXPECT_EQ(port.Granted(),
            (std::map<std::uint8_t, std::int8_t>{{kSync, -4}, {kDelayResp, -4}, {kAnnounce, 0}}));
  for (const auto& s : subs.States()) {
    SCOPED_TRACE(static_cast<int>(s.messageType));
    EXPECT_EQ(s.unicastGrantTime, 597 * base::kSecond);
    EXPECT_EQ(s.backoffIteration, 0);
  }
  // Granted Sync at -4: about 16 a second, once ptp4l's port is master.
  ASSERT_TRUE(WaitForNegotiation([&] { return port.Syncs() > 0; }, 30s));
  const int before = port.Syncs();
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);  // the stretch measured
  const int in_stretch = port.Syncs() - before;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  EXPECT_GE(in_stretch, 10 * seconds) << in_stretch << " Syncs in " << seconds << " s";
  EXPECT_LE(in_stretch, 20 * seconds) << in_stretch << " Syncs in " << seconds << " s";

  // After the CANCELs the Syncs stop: a quiet 1.5 s comes within a few.
  subs.Stop();
  const auto cancelled = std::chrono::steady_clock::now();
  int last = port.Syncs();
  auto quiet_since = cancelled;
  while (std::chrono::steady_clock::now() - quiet_since < 1500ms && std::chrono::steady_clock::now() - cancelled < 10s) {
    std::this_thread::sleep_for(50ms);
    if (const int now = port.Syncs(); now != last) {
      last = now;
      quiet_since = std::chrono::steady_clock::now();
    }
  }
  const double flowing = std::chrono::duration<double>(quiet_since - cancelled).count();
  EXPECT_LT(flowing, 1) << "unicast Sync still flowing " << flowing << " s after CANCEL, " << last - before
                        << " since the stretch began";
  EXPECT_EQ(logs.Count("PTP/Client/0 W Unicast grant offer rate for Sync not agreed to at rate: -4"), 0u);
}

}  // namespace
}  // namespace velkarin::integration
