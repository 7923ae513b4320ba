#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "devices/controller/controller.h"
#include "eapi_switch/eapi_switch.h"
#include "support/monitor_harness.h"

namespace velkarin::devices::controller {
namespace {

using namespace std::chrono_literals;

// A monitor that runs until done fires and says so.
class FakeDevice final : public ExternaLDevice {
 public:
  FakeDevice(std::stop_token done, std::atomic<int>* running) : done_(std::move(done)), running_(running) {}
  void Start() override {
    ++*running_;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, done_, [] { return false; });
    --*running_;
  }

 private:
  std::stop_token done_;
  std::atomic<int>* running_;
};

std::vector<Vendor> FakeVendors(std::atomic<int>* running, std::vector<std::string>* made) {
  auto maker = [=](std::string_view name, bool fails) {
    return [=](std::stop_token done, const core::ExternalDevice& c) -> base::Result<std::unique_ptr<ExternaLDevice>> {
      if (fails) return base::MakeError("Unable to add external device for host: " + c.host);
      made->push_back(std::string(name) + "@" + c.host);
      return std::unique_ptr<ExternaLDevice>(std::make_unique<FakeDevice>(done, running));
    };
  };
  return {{"arista_eos", maker("arista_eos", false)},
          {"orolia_securesync", maker("orolia_securesync", false)},
          {"ocptap_temperature_sensor_v1", maker("ocptap_temperature_sensor_v1", true)}};
}

core::ExternalDevice Device(std::string vendor, std::string host) {
  core::ExternalDevice d;
  d.vendor = std::move(vendor);
  d.host = std::move(host);
  return d;
}

TEST(DevicesControllerTest, VendorsMatchExactlyAndRefusedDevicesAreLeftOut) {
  std::atomic<int> running{0};
  std::vector<std::string> made;
  std::stop_source done;
  {
    Controller c(done.get_token(),
                 {Device("Arista_EOS", "a"), Device("arista_eo", "b"), Device("arista_eos ", "c"),
                  Device("arista_eos", "d"), Device("orolia_securesync", "e"), Device("ocptap_temperature_sensor_v1", "f"),
                  Device("", "g")},
                 FakeVendors(&running, &made));
    c.Start();
    EXPECT_EQ(c.DeviceCount(), 2u);
    EXPECT_EQ(made, (std::vector<std::string>{"arista_eos@d", "orolia_securesync@e"}));
    EXPECT_TRUE(testing::WaitFor([&] { return running == 2; }));
    done.request_stop();
  }
  EXPECT_EQ(running, 0);
}

TEST(DevicesControllerTest, TwoEqualEntriesAreTwoMonitors) {
  std::atomic<int> running{0};
  std::vector<std::string> made;
  std::stop_source done;
  Controller c(done.get_token(), {Device("arista_eos", "sw"), Device("arista_eos", "sw")}, FakeVendors(&running, &made));
  c.Start();
  EXPECT_EQ(c.DeviceCount(), 2u);
  EXPECT_TRUE(testing::WaitFor([&] { return running == 2; }));
  done.request_stop();
}

// The real monitors on their own tasks: every one ends when done fires.
TEST(DevicesControllerTest, DoneEndsEveryRealMonitor) {
  testing::LogCapture logs;
  testing::MonitorHarness harness;
  fixtures::EapiSwitch sw;
  ASSERT_TRUE(sw.ListenHttp());
  auto arista = Device("arista_eos", "127.0.0.1");
  arista.transport = "http";
  arista.port = sw.Port();
  auto orolia = Device("orolia_securesync", "127.0.0.1");
  orolia.transport = "http";
  orolia.port = 1;
  auto ocptap = Device("ocptap_temperature_sensor_v1", "card");
  ocptap.device = "/dev/velkarin-no-port";
  std::stop_source done;
  auto c = std::make_unique<Controller>(done.get_token(), std::vector{arista, arista, orolia, ocptap},
                                        DefaultVendors(harness.Env()));
  c->Start();
  EXPECT_EQ(c->DeviceCount(), 3u);
  for (int second = 0; second < 3; ++second) {
    ASSERT_TRUE(harness.time.WaitForSleepers(3));  // the three pollers' tickers
    harness.time.Advance(base::kSecond);
  }
  EXPECT_TRUE(testing::WaitFor([&] { return sw.Calls().size() >= 2; }));
  const auto start = std::chrono::steady_clock::now();
  done.request_stop();
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace velkarin::devices::controller
