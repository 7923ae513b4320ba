/*
 * These tests follow a temperature reading from serial bytes to a published entry. The parser and
 * the line splitter are checked alone, then NewDevice is run on a pseudo terminal whose master
 * side plays the sensor. CountingPort wraps the opened port to count reads and notice its closing,
 * FakePhc supplies a fixed frequency, and the harness supplies the clock and collects the entries.
 * Start runs on its own thread until the shared stop source is triggered.
 */
#include "devices/ocptap/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures/serial/pty_pair.h"
#include "support/monitor_harness.h"

namespace velkarin::devices::ocptap {
namespace {

using testing::LogCapture;
using testing::MonitorHarness;

TEST(OcpTapParseTest, DotsGoThenTheLineEndThenASignedInteger) {
  // The dot is dropped, not interpreted, so the scale depends on how many decimals are sent: 21.5
  // becomes 215, but 21.50 becomes 2150.
  const std::pair<const char*, std::int64_t> good[] = {
      {"-1.25\r\n", -125}, {"21.5\r\n", 215}, {"21.50\r\n", 2150}, {"+3\n", 3}, {"1.2.3", 123}, {"40", 40},
  };
  for (const auto& [line, want] : good) {
    auto v = ParseTemperatureLine(line);
    ASSERT_TRUE(v.ok()) << line;
    EXPECT_EQ(*v, want) << line;
  }
  // The whole remainder must be one integer. A sign without digits, an inner space, an exponent
  // and a number too large for int64 are all refused.
  for (const char* bad : {"", "\r\n", "abc\r\n", "2 1\r\n", "99999999999999999999\r\n", "-\r\n", "1e3\r\n"}) {
    EXPECT_FALSE(ParseTemperatureLine(bad).ok()) << bad;
  }
}

// The splitter removes the newline but keeps the carriage return, which the parser accepts. The
// line of sevens is over the limit and vanishes whole, with no shortened piece delivered. A line
// of exactly kMaxLineLength still passes, and the final "3" shows that splitting continues
// normally afterwards.
TEST(OcpTapLineTest, LinesAcrossChunksAndOverlongLinesDroppedWhole) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto collect = [&](std::string_view l) { lines.emplace_back(l); };
  splitter.Feed("-1.2", collect);
  splitter.Feed("5\r\n21", collect);
  splitter.Feed(".5\r\n", collect);
  splitter.Feed(std::string(1024, '7') + "\r\n", collect);
  splitter.Feed(std::string(kMaxLineLength, '8') + "\n", collect);
  splitter.Feed("3\n", collect);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "-1.25\r");
  EXPECT_EQ(lines[1], "21.5\r");
  EXPECT_EQ(lines[2], std::string(kMaxLineLength, '8'));
  EXPECT_EQ(lines[3], "3");
}

class FakePhc final : public PhcClock {
 public:
  explicit FakePhc(std::int64_t ppb) : ppb_(ppb) {}
  base::Result<std::int64_t> FrequencyPPB() override { return ppb_; }

 private:
  std::int64_t ppb_;
};

// A port that counts its reads and tells when it is closed.
class CountingPort final : public platform::SerialPort {
 public:
  // Takes ownership of the inner port but only borrows the two counters, which must outlive it
  // because the destructor writes to one of them.
  CountingPort(std::unique_ptr<platform::SerialPort> inner, std::atomic<int>* reads, std::atomic<bool>* closed)
      : inner_(std::move(inner)), reads_(reads), closed_(closed) {}
  ~CountingPort() override { *closed_ = true; }
  base::Status Write(std::span<const std::uint8_t> bytes) override { return inner_->Write(bytes); }
  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop) override {
    // Counted before the inner read, so a read that fails is included.
    ++*reads_;
    return inner_->Read(buffer, stop);
  }

 private:
  std::unique_ptr<platform::SerialPort> inner_;
  std::atomic<int>* reads_;
  std::atomic<bool>* closed_;
};

class OcpTapTest : public ::testing::Test {
 protected:
  core::ExternalDevice Config(std::string device, std::string interface = "eth7") {
    core::ExternalDevice c;
    c.vendor = "ocptap_temperature_sensor_v1";
    c.host = "card1";
    c.device = std::move(device);
    c.baud = 115200;
    c.interface = std::move(interface);
    return c;
  }
  OcpTapOptions Options(bool with_phc = true) {
    OcpTapOptions o;
    o.env = harness.Env();
    // Opens the real port first and wraps it only on success, so a failed open passes its error on
    // and leaves both counters untouched.
    o.open_port = [this](const std::string& path, std::int64_t baud)
        -> base::Result<std::unique_ptr<platform::SerialPort>> {
      auto port = platform::OpenSerialPort(path, baud);
      if (!port.ok()) return base::MakeError(port.error());
      return std::unique_ptr<platform::SerialPort>(std::make_unique<CountingPort>(std::move(*port), &reads, &closed));
    };
    // Without this replacement find_phc stays as OcpTapOptions sets it, which the loopback test
    // relies on.
    if (with_phc) {
      o.find_phc = [](const std::string&) -> base::Result<std::unique_ptr<PhcClock>> {
        return std::unique_ptr<PhcClock>(std::make_unique<FakePhc>(-1234));
      };
    }
    return o;
  }
  std::vector<std::string> Errors(const std::string& device, const std::string& interface) const {
    return logs.Of("ExternalDevice/ocptap_temperature_sensor_v1/" + device + "/" + interface,
                         core::LogLevel::kError);
  }

  LogCapture logs;
  MonitorHarness harness;
  fixtures::PtyPair pty;
  std::stop_source stop;
  // Atomic because the device's thread changes them while the test thread reads them.
  std::atomic<int> reads{0};
  std::atomic<bool> closed{false};
};

TEST_F(OcpTapTest, ReadingsFromTheFeederArePublishedWithTheFrequency) {
  auto device = NewDevice(stop.get_token(), Config(pty.slave_path), Options());
  ASSERT_TRUE(device.ok()) << device.error();
  std::jthread task([&] { (*device)->Start(); });
  // Five lines go in and three entries come out: the word and the line of 1024 digits are skipped
  // without ending the device. The last reading, 7.0, becomes 70.
  std::string feed = "-1.25\r\n21.5\r\ngarbage\r\n" + std::string(1024, '5') + "\r\n7.0\r\n";
  pty.WriteMaster(std::vector<std::uint8_t>(feed.begin(), feed.end()));
  const auto entries = harness.Entries(3);
  stop.request_stop();
  task.join();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["temp"], -125);
  EXPECT_EQ(entries[1]["temp"], 215);
  EXPECT_EQ(entries[2]["temp"], 70);
  const std::string name = "ocptap_temperature_sensor_v1/" + pty.slave_path + "/eth7";
  EXPECT_EQ(entries[0], (nlohmann::json{{"uri", name},
                                        {"device", pty.slave_path},
                                        {"interface", "eth7"},
                                        {"temp", -125},
                                        {"freq", -1234}}));
}

// With the master side closed, a read has nothing to wait for, so the device must pause between
// reads or it would spin. The test steps the virtual clock and expects one read per second.
TEST_F(OcpTapTest, AHungUpPortIsReadOnceASecond) {
  auto device = NewDevice(stop.get_token(), Config(pty.slave_path), Options());
  ASSERT_TRUE(device.ok()) << device.error();
  pty.CloseMaster();
  std::jthread task([&] { (*device)->Start(); });
  for (int second = 1; second <= 3; ++second) {
    // Waiting until the device sleeps guarantees that its read for this second is done, so the
    // count is exact. The clock is moved only after that.
    ASSERT_TRUE(harness.time.WaitForSleepers(1));
    EXPECT_EQ(reads.load(), second);
    harness.time.Advance(base::kSecond);
  }
  // The third advance triggers a fourth read. Stopping before the device sleeps again could miss
  // it.
  ASSERT_TRUE(harness.time.WaitForSleepers(1));
  stop.request_stop();
  task.join();
  EXPECT_EQ(reads.load(), 4);
}

TEST_F(OcpTapTest, NoPhcOnLoopbackRefusesTheDeviceAndClosesThePort) {
  auto device = NewDevice(stop.get_token(), Config(pty.slave_path, "lo"), Options(false));
  ASSERT_FALSE(device.ok());
  // The caller gets a general message naming the host, while the log holds the actual cause.
  EXPECT_EQ(device.error(), "Unable to add external device for host: card1");
  EXPECT_EQ(Errors(pty.slave_path, "lo"), (std::vector<std::string>{"Unable to find PHC for interface lo"}));
  EXPECT_EQ(logs.Lines().size(), 1u);
  // Set by CountingPort's destructor, so the port had been opened before the PHC lookup failed and
  // was then released.
  EXPECT_TRUE(closed.load());
}

TEST_F(OcpTapTest, AMissingPortIsTheOpenError) {
  auto device = NewDevice(stop.get_token(), Config("/dev/velkarin-no-port"), Options());
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(Errors("/dev/velkarin-no-port", "eth7"),
            (std::vector<std::string>{"Unable to open serial port /dev/velkarin-no-port at 115200 baud"}));
  EXPECT_EQ(logs.Lines().size(), 1u);
}

}  // namespace
}  // namespace velkarin::devices::ocptap
