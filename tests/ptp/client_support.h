/*
 * Feeds scripted PTP messages to one client port and records what it reports back. ScriptedMaster
 * encodes each record to wire bytes and decodes the header from them again, so a Message holds
 * both forms. ClientFixture creates the client with Make and points its servo hooks at vectors and
 * a counter. A test makes the client follow the master with DoBMCReset(master_.Best()), then
 * passes messages to HandleMessage. The hooks may run on the client's tasks, so mu_ guards the
 * recorded vectors and the Wait helpers poll with a limit.
 */
#pragma once
// A port instance on an in-memory network in virtual time with a settable
// precise clock, the observations it hands to the servo, and a scripted
// master that builds the datagrams the instance receives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/events/recording_sink.h"
#include "port_env_support.h"
#include "ptp/client/client.h"
#include "ptp/client/offsets.h"

namespace velkarin::ptp::testing {

// Nanosecond counts, the unit that FromUnixNanos and the scripted times use.
inline constexpr std::int64_t kUs = 1'000;
inline constexpr std::int64_t kMs = 1'000'000;
inline constexpr std::int64_t kS = 1'000'000'000;

inline const platform::IPAddress kFixtureMasterIP = platform::IPAddress::V4(10, 0, 0, 1);
inline const platform::IPAddress kFixtureClientIP = platform::IPAddress::V4(10, 0, 0, 2);
inline const PortIDField kFixtureMaster{{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x12, 0x34, 0x56}}, 1};
// Handed to NewClient as the port's own identity; answers meant for the client must name it as
// requester.
inline const PortIDField kFixtureLocal{{{0x02, 0x42, 0xAC, 0xFF, 0xFE, 0x11, 0x00, 0x02}}, 999};
// The local precise clock's start.
inline constexpr std::int64_t kLocalStart = kClockStart;

// Builds the master's datagrams as Messages the instance takes.
struct ScriptedMaster {
  // A test may change these on a copy to pose as another port, address or domain; every datagram
  // built afterwards carries them.
  PortIDField port = kFixtureMaster;
  platform::IPAddress ip = kFixtureMasterIP;
  std::uint8_t domain = 0;

  // The size goes out as MessageLength, so callers pass the record's kSize. The interval is a
  // base-2 logarithm of seconds. Correction and Control are left to the caller.
  HeaderField Header(std::uint8_t type, std::size_t size, std::uint16_t sequence, std::uint8_t flags0 = 0,
                     std::int8_t interval = 0) const {
    HeaderField h;
    h.MessageType = type;
    h.Ver = kVersion2008;
    h.MessageLength = static_cast<std::uint16_t>(size);
    h.DomainNumber = domain;
    h.FlagField = {flags0, 0};
    h.SourcePortIdentity = port;
    h.SequenceId = sequence;
    h.LogMessageInterval = interval;
    return h;
  }
  // The receipt time goes only into AppTimestamp; the bytes themselves carry nothing of it.
  Message Wrap(std::vector<std::uint8_t> bytes, std::int64_t received_ns, std::uint16_t udp_port) const {
    Message m;
    m.Data.DataBuffer.Data = std::move(bytes);
    // Measured on the buffer, because bytes has been moved from by now.
    m.Data.DataBuffer.BytesRead = m.Data.DataBuffer.Data.size();
    m.Data.SourceIPAddr = platform::UdpAddress{ip, udp_port, {}};
    m.Data.CMsgData.AppTimestamp = base::WallTime::FromUnixNanos(received_ns);
    m.Data.Port = udp_port;
    (void)m.Header.Decode(m.Data.DataBuffer.Data);
    return m;
  }
  template <class Record>
  static std::vector<std::uint8_t> Bytes(const Record& r) {
    // Kept in a variable so that both iterators come from the same encoded result.
    auto a = r.Encode();
    return {a.begin(), a.end()};
  }

  // A Sync sent at master time t1 (one-step carries it), received at t2.
  Message Sync(std::uint16_t seq, std::int64_t t1, std::int64_t t2, bool two_step = false, std::int64_t correction = 0,
               std::int8_t interval = 0, std::uint8_t extra_flags = 0) const {
    SyncMessage s;
    // The flags widen to int when combined, hence the cast back to one byte.
    s.Hdr = Header(kSync, SyncMessage::kSize, seq, static_cast<std::uint8_t>((two_step ? kFlagTwoStep : 0) | extra_flags),
                   interval);
    s.Hdr.Correction = correction;
    s.Hdr.Control = 0;
    // A two-step Sync leaves the timestamp at its default; t1 then has to come in a FollowUp with
    // the same sequence number.
    if (!two_step) s.Timestamp = TimestampField::FromTime(base::WallTime::FromUnixNanos(t1));
    return Wrap(Bytes(s), t2, kEventPort);
  }
  Message FollowUp(std::uint16_t seq, std::int64_t t1, std::int64_t correction = 0) const {
    FollowUpMessage f;
    f.Hdr = Header(kFollowUp, FollowUpMessage::kSize, seq);
    f.Hdr.Correction = correction;
    f.Hdr.Control = 2;
    f.Timestamp = TimestampField::FromTime(base::WallTime::FromUnixNanos(t1));
    // Follow_Up is a general message whose receipt time is not part of the delay arithmetic, so 0
    // will do. The other builders on kGeneralPort do the same.
    return Wrap(Bytes(f), 0, kGeneralPort);
  }
  // t4 is the master's receipt time of the request. To complete an exchange, seq must be that of
  // the client's own Delay_Req and requester its port identity.
  Message DelayResp(std::uint16_t seq, std::int64_t t4, PortIDField requester, std::uint8_t flags0 = 0,
                    std::int8_t interval = 0) const {
    DelayResponseMessage d;
    d.Hdr = Header(kDelayResp, DelayResponseMessage::kSize, seq, flags0, interval);
    d.Hdr.Control = 3;
    d.Timestamp = TimestampField::FromTime(base::WallTime::FromUnixNanos(t4));
    d.RequestingPortIdentity = requester;
    return Wrap(Bytes(d), 0, kGeneralPort);
  }
  // The received time is on the client's clock and t2p2p on the responder's.
  Message PDelayResp(std::uint16_t seq, std::int64_t t2p2p, std::int64_t received, PortIDField requester,
                     bool two_step, std::int64_t correction = 0) const {
    PDelayResponseMessage d;
    d.Hdr = Header(kPDelayResp, PDelayResponseMessage::kSize, seq, two_step ? kFlagTwoStep : 0, kNoInterval);
    d.Hdr.Correction = correction;
    d.Hdr.Control = 5;
    // Sent only in two-step form, where PDelayRespFollowUp brings t3. In one-step form t2p2p is
    // ignored and the timestamp stays at its default.
    if (two_step) d.Timestamp = TimestampField::FromTime(base::WallTime::FromUnixNanos(t2p2p));
    d.RequestingPortIdentity = requester;
    return Wrap(Bytes(d), received, kEventPort);
  }
  Message PDelayRespFollowUp(std::uint16_t seq, std::int64_t t3, PortIDField requester) const {
    PDelayResponseFollowUpMessage d;
    d.Hdr = Header(kPDelayRespFollowUp, PDelayResponseFollowUpMessage::kSize, seq, 0, kNoInterval);
    d.Hdr.Control = 5;
    d.Timestamp = TimestampField::FromTime(base::WallTime::FromUnixNanos(t3));
    d.RequestingPortIdentity = requester;
    return Wrap(Bytes(d), 0, kGeneralPort);
  }
  AnnounceMessage AnnounceRecord(std::uint16_t seq, std::int16_t utc_offset, std::uint8_t flags0 = 0,
                                 std::uint8_t flags1 = 0) const {
    AnnounceMessage a;
    a.Hdr = Header(kAnnounce, AnnounceMessage::kSize, seq, flags0, 1);
    // Header fills only the first flag octet and zeroes the second, so this must come after it.
    // The PTP timescale flag travels here.
    a.Hdr.FlagField[1] = flags1;
    a.Hdr.Control = 5;
    a.CurrentUtcOffset = utc_offset;
    a.GrandmasterPriority1 = 128;
    a.GrandmasterPriority2 = 128;
    // The master is its own grandmaster.
    a.GrandmasterIdentity = port.ClockIdentity;
    return a;
  }
  Message Announce(std::uint16_t seq, std::int16_t utc_offset, std::uint8_t flags0 = 0,
                   std::uint8_t flags1 = 0) const {
    return Wrap(Bytes(AnnounceRecord(seq, utc_offset, flags0, flags1)), 0, kGeneralPort);
  }
  // The best-master record foreign-master selection hands over.
  ForeignClock Best(std::uint8_t flags0 = 0, std::uint8_t flags1 = 0) const {
    ForeignClock best;
    best.PortID = port;
    best.announceMessage = AnnounceRecord(1, 0, flags0, flags1);
    // Wraps the same record that announceMessage holds, so the two agree, and adds the master's
    // source address, which the record alone lacks.
    best.FirstMessage = Wrap(Bytes(best.announceMessage), 0, kGeneralPort);
    return best;
  }
};

inline core::sources::TimeSourceConfiguration PtpSource(std::uint8_t domain = 0) {
  core::sources::TimeSourceConfiguration s;
  s.ClockType = 1;
  s.ExternalClockConfig.protocol = "ptp";
  s.ExternalClockConfig.domain = domain;
  // Intervals are base-2 logarithms: 0 is one message a second, 1 is one every two seconds.
  s.ExternalClockConfig.sync_interval = 0;
  s.ExternalClockConfig.delayrequest_interval = 0;
  s.ExternalClockConfig.announce_interval = 1;
  return s;
}

// The precise clock stands still but for what the test sets.
class ClientFixture : public PortFixture {
 protected:
  ClientFixture() : PortFixture(kFixtureClientIP, 0) {}
  // The hooks capture this, so the fixture has to outlive every client that may still call them.
  ClientEnvironment Env() {
    auto env = PortEnv<ClientEnvironment>();
    env.sink = &sink_;
    env.foreign_clocks = &foreign_;
    env.config = &config_;
    env.servo.register_observation = [this](core::sources::SingleObservation o) {
      std::lock_guard lock(mu_);
      observations_.push_back(std::move(o));
    };
    // An atomic count, so tests can read it without taking mu_.
    env.servo.reset_servos = [this] { ++resets_; };
    env.servo.notify_tai = [this](base::Duration offset, int kind, const std::string& source) {
      std::lock_guard lock(mu_);
      tai_.push_back({offset, kind, source});
    };
    env.servo.phc_offset = [this]() -> std::optional<base::Duration> { return phc_; };
    return env;
  }
  // With start false no tasks run, and the test drives the client by direct calls alone. Each
  // client gets its own CommonOrigin, so two clients in one test share none.
  std::shared_ptr<Client> Make(const core::sources::TimeSourceConfiguration& source, bool start = true) {
    Channels channels;
    auto client = Client::NewClient(done_.get_token(), channels, {general_.get(), event_.get()},
                                    std::make_shared<CommonOrigin>(), source, kFixtureLocal, std::nullopt, Env());
    if (start) client->Start();
    return client;
  }

  // Waits (real time, up to 5 s) until n datagrams went to the port,
  // moving virtual time on so tempered requests leave.
  bool WaitSent(std::uint16_t port, std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      // Here n is the total sent to the port since the test began, not an increase. Checked before
      // the clock moves, so a count already reached leaves virtual time as it was.
      if (SentTo(port).size() >= n) return true;
      // One millisecond a round, so a wait that fails has moved virtual time by 2 s.
      time_.Advance(base::kMillisecond);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }
  // Waits (real time, up to 5 s) until the instance's send task has sent
  // n Delay_Reqs and filed their T3.
  bool WaitRequestsFiled(const Client& c, std::uint64_t n) {
    // Virtual time is not moved here, so the request must already be due to leave, as it is after
    // WaitSent.
    for (int i = 0; i < 5000; ++i) {
      if (c.DelayRequestsSent() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::vector<core::sources::SingleObservation> Observations() const {
    // Returns a copy made under the lock, so the caller can index it while tasks add more.
    std::lock_guard lock(mu_);
    return observations_;
  }
  bool WaitObservations(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      // Observations locks mu_ on each round, so the caller must not hold it.
      if (Observations().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  core::PTPPackets Packets(Client& c) const { return c.Stats().Entry().Packets; }

  struct TaiNotice {
    base::Duration offset;
    int kind;
    std::string source;
  };

  core::RecordingEventSink sink_;
  ForeignClocksUnit foreign_;
  core::Config config_;
  // Empty until a test sets it, which the hook reports as no offset.
  std::optional<base::Duration> phc_{};
  // Guards observations_ and tai_; mutable so that the const Observations can lock it.
  mutable std::mutex mu_;
  std::vector<core::sources::SingleObservation> observations_;
  std::vector<TaiNotice> tai_;
  std::atomic<int> resets_{0};
  ScriptedMaster master_;
};

}  // namespace velkarin::ptp::testing
