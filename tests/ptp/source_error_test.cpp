#include "ptp/client/source_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/events/recording_sink.h"

// A namespace of its own: the tests of the folder compile together.
namespace velkarin::ptp::source_error_test {
namespace {

constexpr std::int64_t kUs = 1'000;
constexpr std::int64_t kBase = 1'700'000'000'000'000'000;

base::WallTime At(std::int64_t ns) { return base::WallTime::FromUnixNanos(kBase + ns); }

// A store whose offsets the test chooses: one full exchange gives it a path
// delay of 40 µs (a window of one), then each Sync alone reports its
// forward part minus that delay.
class Series {
 public:
  explicit Series(bool filter) {
    core::SteeringConfig steering;
    steering.outlier_filter_enabled = filter;
    steering.outlier_filter_type = "strict";
    steering.outlier_filter_length = 1;
    OffsetsConfig config;
    config.source = "0";
    Offsets::Collaborators with;
    with.globalOffsets = [this](core::sources::SingleObservation obs) { filtered.push_back(obs.Filtered); };
    with.events = &events;
    store = std::make_unique<Offsets>(config, steering, std::move(with));
  }

  void Exchange(std::int64_t fwd, std::int64_t rev) {
    const std::uint16_t seq = seq_++;
    store->prepareTS(Context(seq, true));
    store->addTimestamp(seq, kT2, At(seq * 1'000 * kUs + fwd));
    store->addTimestamp(seq, kT1, At(seq * 1'000 * kUs));
    store->bindSequenceNumbers(seq, seq);
    store->addTimestamp(seq, kT3, At(seq * 1'000 * kUs + 500 * kUs));
    store->addTimestamp(seq, kT4, At(seq * 1'000 * kUs + 500 * kUs + rev));
  }
  // A Sync alone whose offset against the 40 µs delay is `offset`.
  void Sync(std::int64_t offset) {
    const std::uint16_t seq = seq_++;
    store->prepareTS(Context(seq, false));
    store->addTimestamp(seq, kT2, At(seq * 1'000 * kUs + 40 * kUs + offset));
    store->addTimestamp(seq, kT1, At(seq * 1'000 * kUs));
  }

  core::RecordingEventSink events;
  std::unique_ptr<Offsets> store;
  std::vector<bool> filtered;

 private:
  static SyncContext Context(std::uint16_t seq, bool full) {
    SyncContext c;
    c.sequenceNumber = seq;
    c.fullExchange = full;
    return c;
  }
  std::uint16_t seq_ = 1;
};

TEST(ErrorOfSource, NoStoreOrNoOffsetsIsMaximal) {
  EXPECT_EQ(GetErrorOfSource(nullptr), 1e9);
  Series s(false);
  EXPECT_EQ(GetErrorOfSource(s.store.get()), 1e9);
}

// The spread of the last 100 unfiltered offsets: the five zeroed warm-up
// offsets and everything older drop out of the ring.
TEST(ErrorOfSource, StandardDeviationOfTheLastHundred) {
  Series s(false);
  s.Exchange(40 * kUs, 40 * kUs);
  for (int i = 0; i < 5; ++i) s.Sync(0);  // zeroed
  for (int i = 0; i < 30; ++i) s.Sync(50 * kUs);
  for (int i = 0; i < 100; ++i) s.Sync(i % 2 == 0 ? 1'000 : -1'000);
  // Sample deviation of 100 values of +-1000: 1000 * sqrt(100 / 99).
  EXPECT_NEAR(GetErrorOfSource(s.store.get()), 1000 * std::sqrt(100.0 / 99.0), 1e-6);
  s.Sync(-1'000);  // in place of the oldest, a +1000: 49 of +1000 and 51 of -1000
  const double mean = -20;
  const double variance = (49 * (1000 - mean) * (1000 - mean) + 51 * (1000 + mean) * (1000 + mean)) / 99;
  EXPECT_NEAR(GetErrorOfSource(s.store.get()), std::sqrt(variance), 1e-6);
}

// Offsets marked filtered (fallbacks once warm) never enter the ring.
TEST(ErrorOfSource, FilteredOffsetsStayOut) {
  Series s(true);
  for (int i = 0; i < kWarmUpCount; ++i) s.Exchange(40 * kUs, 40 * kUs);  // every offset 0
  ASSERT_FALSE(s.filtered.back()) << "still warming up";
  EXPECT_EQ(GetErrorOfSource(s.store.get()), 0);
  for (int i = 0; i < 70; ++i) s.Exchange(40 * kUs, 40 * kUs);
  ASSERT_TRUE(s.filtered.back());
  const std::size_t before = s.filtered.size();
  s.Sync(300 * kUs);
  s.Sync(-300 * kUs + 1);  // a forward part below the delay: not an outlier
  ASSERT_EQ(s.filtered.size(), before + 2);
  EXPECT_TRUE(s.filtered[before]);
  EXPECT_FALSE(s.filtered[before + 1]);
  // Only the unfiltered one joined the 60 zeros of the warm-up.
  const double x = -300 * kUs + 1;
  const double mean = x / 61;
  const double variance = (60 * mean * mean + (x - mean) * (x - mean)) / 60;
  EXPECT_NEAR(GetErrorOfSource(s.store.get()), std::sqrt(variance), 1e-6);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      out.push_back(text.substr(at) + "<unterminated>");
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// Always 100 lines numbered 0 to 99; each reading of the error of source
// fills the next one, rounded to whole nanoseconds.
TEST(ErrorOfSource, ResultsListing) {
  const auto none = Lines(GetStdDevResults(nullptr));
  ASSERT_EQ(none.size(), 100u);
  EXPECT_EQ(none[0], "0: 0");
  EXPECT_EQ(none[99], "99: 0");

  Series s(false);
  s.Exchange(40 * kUs, 40 * kUs);
  for (int i = 0; i < 5; ++i) s.Sync(0);
  for (int i = 0; i < 100; ++i) s.Sync(i % 2 == 0 ? 1'000 : -1'000);
  GetErrorOfSource(s.store.get());
  s.Sync(0);
  s.Sync(0);
  GetErrorOfSource(s.store.get());
  const auto lines = Lines(GetStdDevResults(s.store.get()));
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines[0], "0: 1005");
  EXPECT_EQ(lines[1], "1: 995");  // 98 of +-1000 and two zeros
  EXPECT_EQ(lines[2], "2: 0");
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(std::to_string(i) + ": ", 0), 0u) << i;
}

TEST(UpstreamClockSource, NamesMasterAndInterface) {
  PortIDField port;
  port.ClockIdentity.Id = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x12, 0x34, 0x56};
  port.PortNumber = 1;
  platform::FakeNetInterfaces interfaces({{.name = "lo", .index = 1}, {.name = "eth0", .index = 2}});
  EXPECT_EQ(formatUpstreamClockSource(0, "192.0.2.1", port, 2, interfaces), "ptp:0:192.0.2.1:{001B21FFFE123456}:1/eth0");
  EXPECT_EQ(formatUpstreamClockSource(24, "fe80::1", port, 7, interfaces), "ptp:24:fe80::1:{001B21FFFE123456}:1");
  platform::FakeNetInterfaces failing;
  failing.FailWith("route ip+net: netlinkrib: permission denied");
  EXPECT_EQ(formatUpstreamClockSource(0, "", port, 2, failing), "ptp:0::{001B21FFFE123456}:1");
}

}  // namespace
}  // namespace velkarin::ptp::source_error_test
