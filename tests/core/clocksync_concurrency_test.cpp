// The start-up order of the clock-sync controller and the agent's lifecycle.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/agent/velkarin.h"
#include "core/clocksync/controller.h"
#include "core/config/holders.h"
#include "core/logging/logger.h"

namespace velkarin::core {
namespace {

using namespace std::chrono_literals;

// Records the controller's Info and Error lines and the hooks it calls.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = SetLogObserver([this](std::string_view name, LogLevel level, std::string_view msg) {
      if (name != "ClockSync/Controller") return;
      std::lock_guard lock(mu_);
      trace_.push_back((level == LogLevel::kError ? "E:" : "") + std::string(msg));
    });
  }
  void TearDown() override {
    SetLogObserver(old_);
    SetAppConfig(DefaultConfig());
  }
  void Call(const std::string& what) {
    std::lock_guard lock(mu_);
    trace_.push_back("call " + what);
  }
  clocksync::ControllerHooks AllHooks(std::vector<int> protocols, std::vector<int> variants) {
    clocksync::ControllerHooks h;
    h.generate_time_sources = [this] { Call("store"); };
    h.protocol_enabled = [protocols](int p) { return std::find(protocols.begin(), protocols.end(), p) != protocols.end(); };
    h.variant_enabled = [variants](int v) { return std::find(variants.begin(), variants.end(), v) != variants.end(); };
    h.make_servo = [this] { Call("servo"); };
    h.start_ptp = [this](std::stop_token) { Call("ptp"); };
    h.start_ntp = [this](std::stop_token) { Call("ntp"); };
    h.start_external_devices = [this](std::stop_token) { Call("devices"); };
    h.start_tessarin = [this](std::stop_token) {
      Call("tessarin");
      return tessarin_ok_;
    };
    h.create_osnma = [this] {
      Call("osnma");
      return std::string(osnma_create_error_);
    };
    h.start_osnma = [](std::stop_token) { return std::string("GNSS device not available"); };
    h.run_servo = [this](std::stop_token) { Call("servo loop"); };
    return h;
  }
  std::vector<std::string> Run(clocksync::ControllerHooks hooks) {
    clocksync::Controller controller(std::move(hooks), AppConfig(), platform::HostNetInterfaces());
    std::stop_source done;
    controller.Run(done.get_token());
    std::lock_guard lock(mu_);
    return trace_;
  }
  std::mutex mu_;
  std::vector<std::string> trace_;
  LogObserver old_;
  bool tessarin_ok_ = true;
  const char* osnma_create_error_ = "";
};

TEST_F(ControllerTest, EmptyConfigurationStartsStoreServoAndOsnmaOnly) {
  EXPECT_EQ(Run(AllHooks({}, {})),
            (std::vector<std::string>{"call store", "Generated Time Sources", "call servo", "call osnma",
                                      "E:Failed to start OSNMA controller: GNSS device not available",
                                      "call servo loop"}));
}

TEST_F(ControllerTest, SourcesStartInTheFixedOrder) {
  Config cfg = DefaultConfig();
  cfg.clock_sync.external_devices.resize(1);
  cfg.clock_sync.external_devices[0].vendor = "arista_eos";
  cfg.clock_sync.taas.enable = true;
  cfg.clock_sync.tessarin.enable = true;
  SetAppConfig(cfg);
  auto trace = Run(AllHooks({1, 2, 3, 4, 6, 7}, {3, 5}));
  const std::vector<std::string> expected = {
      "call store", "Generated Time Sources", "call servo", "call ptp", "Started PTP Controller", "call ntp",
      "Started NTP Controller", "Started PPS Controller", "Started NMEA Controller", "Started PHC Controller",
      "Started Velkarin Rowan Controller", "Started Velkarin Cedar Controller", "Started Oscillator Controller",
      "call devices", "Started External Devices Controller", "Started Time-as-a-Service Controller",
      "call tessarin", "Started Tessarin Controller", "call osnma",
      "E:Failed to start OSNMA controller: GNSS device not available", "call servo loop"};
  EXPECT_EQ(trace, expected);
}

TEST_F(ControllerTest, MeshAloneStartsPtpFirstAndReportsAMeshThatCannotBeMade) {
  Config cfg = DefaultConfig();
  cfg.clock_sync.tessarin.enable = true;
  SetAppConfig(cfg);
  tessarin_ok_ = false;
  auto trace = Run(AllHooks({}, {}));
  auto at = [&](const std::string& s) { return std::find(trace.begin(), trace.end(), s) - trace.begin(); };
  EXPECT_LT(at("call ptp"), at("call tessarin"));
  EXPECT_LT(at("call tessarin"), at("E:Unable to start Tessarin"));
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "Started Tessarin Controller"), 0);
}

TEST_F(ControllerTest, OsnmaCreationFailureIsLoggedAndStartUpGoesOn) {
  osnma_create_error_ = "no settings";
  auto trace = Run(AllHooks({}, {}));
  EXPECT_NE(std::find(trace.begin(), trace.end(), "E:Failed to create OSNMA controller: no settings"), trace.end());
  EXPECT_EQ(trace.back(), "call servo loop");
}

TEST_F(ControllerTest, TaasAloneStartsPtpAndLogsItsLine) {
  Config cfg = DefaultConfig();
  cfg.clock_sync.taas.enable = true;
  SetAppConfig(cfg);
  auto trace = Run(AllHooks({}, {}));
  EXPECT_NE(std::find(trace.begin(), trace.end(), "Started PTP Controller"), trace.end());
  EXPECT_NE(std::find(trace.begin(), trace.end(), "Started Time-as-a-Service Controller"), trace.end());
  EXPECT_EQ(std::find(trace.begin(), trace.end(), "call ntp"), trace.end());
}

TEST_F(ControllerTest, WithoutAServoLoopRunWaitsForDone) {
  clocksync::Controller controller({}, AppConfig(), platform::HostNetInterfaces());
  std::stop_source done;
  auto run = std::async(std::launch::async, [&] { controller.Run(done.get_token()); });
  EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);
  done.request_stop();
  EXPECT_EQ(run.wait_for(5s), std::future_status::ready);
}

// A pipeline whose client only counts closes.
class CountingPipeline : public framework::Pipeline {
 public:
  class CountingClient : public framework::Client {
   public:
    void Publish(framework::Event) override {}
    void Close() override { ++closes; }
    std::atomic<int> closes{0};
  };
  base::Result<std::shared_ptr<framework::Client>> Connect(const framework::ClientSettings& s) override {
    mode = s.mode;
    return std::shared_ptr<framework::Client>(client);
  }
  std::shared_ptr<CountingClient> client = std::make_shared<CountingClient>();
  framework::PublishMode mode = framework::PublishMode::kDefault;
};

TEST(Velkarin, NewReportsAnUnpackingError) {
  auto tree = YAML::Load("clock_sync:\n  advanced:\n    cli:\n      bind_port: 70000\n");
  auto agent = Velkarin::New({}, tree);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().rfind("Error reading config file: ", 0), 0u) << agent.error();
  EXPECT_NE(agent.error().find("clock_sync.advanced.cli.bind_port"), std::string::npos) << agent.error();
}

TEST(Velkarin, RunLogsTheBannerAndStopEndsItOnce) {
  clocksync::Controller controller({}, AppConfig(), platform::HostNetInterfaces());
  std::vector<std::string> banner;
  std::mutex mu;
  auto old = SetLogObserver([&](std::string_view name, LogLevel, std::string_view msg) {
    std::lock_guard lock(mu);
    if (name == "Velkarin") banner.emplace_back(msg);
  });
  auto agent = Velkarin::New({}, YAML::Load("{}"), controller);
  ASSERT_TRUE(agent) << agent.error();
  CountingPipeline pipeline;
  auto run = std::async(std::launch::async, [&] { return agent.value()->Run(pipeline); });
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (banner.size() == 3) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  agent.value()->Stop();
  agent.value()->Stop();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  SetLogObserver(old);
  EXPECT_EQ(pipeline.mode, framework::PublishMode::kDropIfFull);
  EXPECT_EQ(pipeline.client->closes, 1);
  EXPECT_EQ(banner, (std::vector<std::string>{"Velkarin version 2.3.5 started!", "Operating System: linux",
                                              "System architecture is: amd64"}));
}

TEST(Velkarin, StopBeforeRunStillEndsRunAndClosesTheClient) {
  clocksync::Controller controller({}, AppConfig(), platform::HostNetInterfaces());
  auto agent = Velkarin::New({}, YAML::Load("{}"), controller);
  ASSERT_TRUE(agent);
  agent.value()->Stop();
  CountingPipeline pipeline;
  auto run = std::async(std::launch::async, [&] { return agent.value()->Run(pipeline); });
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pipeline.client->closes, 1);
}

}  // namespace
}  // namespace velkarin::core
