// The servo's shared state under concurrent use, for ThreadSanitizer: the
// intake against dead timers and snapshots, both producers of wake-up
// notices against the wake-up task, the clock-quality broadcast against a
// subscriber, and step checks against servo runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/timer_service.h"
#include "support/servo_fixture.h"

namespace velkarin::discipline::servo {
namespace {

using namespace std::chrono_literals;
using testing::Obs;

// Timers on the timer service's own thread; the service is stopped (and a
// running callback finished) before the servo goes.
class ServiceTimers final : public Scheduler {
 public:
  explicit ServiceTimers(base::TimeBase& time) : service_(std::make_unique<base::TimerService>(time)) {}
  base::TimerHandle Schedule(base::Duration delay, Callback callback) override {
    return service_ ? service_->Schedule(delay, std::move(callback)) : base::TimerHandle{};
  }
  bool Reset(base::TimerHandle timer, base::Duration delay) override {
    return service_ && service_->Reset(timer, delay);
  }
  bool Cancel(base::TimerHandle timer) override { return service_ && service_->Cancel(timer); }
  void Stop() { service_.reset(); }

 private:
  std::unique_ptr<base::TimerService> service_;
};

// A servo whose timers run on a thread of their own.
class ServoConcurrency : public ::testing::Test {
 protected:
  ServoConcurrency() {
    sink_.SetStdoutEnabled(false);
    ControllerDeps deps;
    deps.clocks = &clocks_;
    deps.time = &time_;
    deps.timers = &timers_;
    deps.sink = &sink_;
    deps.critical = [](const core::Logger&, const std::string&) {};
    deps.exit = [](int) {};
    servo_ = std::make_unique<Controller>(core::DefaultConfig(), deps);
  }
  ~ServoConcurrency() override {
    timers_.Stop();
    servo_.reset();
  }

  testing::LogCapture logs_;
  base::VirtualTimeBase time_;
  ServiceTimers timers_{time_};
  testing::FakeHostClocks clocks_{time_};
  core::RecordingEventSink sink_;
  std::unique_ptr<Controller> servo_;
};

TEST_F(ServoConcurrency, IntakeAgainstDeadTimersAndSnapshots) {
  std::stop_source done;
  std::jthread intake([&] { servo_->GetOffsets().RunProcessObservationsLoop(done.get_token()); });
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop) {
      servo_->GetOffsets().GetSourcesSnapshot(1, false);
      servo_->GetOffsets().GetTimeSourceCount();
      servo_->GetOffsets().GetActiveSourceGroupMembers("");
      servo_->GetOffsets().GetServoSources();
    }
  });
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 8; ++i) servo_->GetOffsets().RegisterObservation(Obs("192.0.2." + std::to_string(i), i));
    // Every source's dead timer fires while the next round is filed.
    time_.Advance(16s);
  }
  stop = true;
  done.request_stop();
}

TEST_F(ServoConcurrency, BothWakeUpProducersAgainstTheWakeUpTask) {
  std::stop_source done;
  std::jthread wake([&] {
    while (auto n = servo_->Notices().Receive(done.get_token())) servo_->HandleNotice(*n);
  });
  std::jthread ticker([&] {
    for (int i = 0; i < 2000; ++i) servo_->MainLoopTick();
  });
  for (int i = 0; i < 2000; ++i) servo_->GetOffsets().ProcessObservation(Obs("192.0.2.1", 100));
  ticker.join();
  done.request_stop();
}

TEST_F(ServoConcurrency, BroadcastAgainstASubscriber) {
  auto channel = servo_->GetClockQuality().Subscribe("NTP/Server");
  std::stop_source done;
  std::atomic<int> received{0};
  std::jthread subscriber([&] {
    while (auto q = channel->Receive(done.get_token())) {
      (*q)->Get();
      ++received;
    }
  });
  ElectionCandidate c;
  c.Protocol = 2;
  c.URI = "192.0.2.10";
  for (int i = 0; i < 2000; ++i) {
    c.Offset = i;
    servo_->GetClockQuality().UpdateClockQuality(i % 2 ? &c : nullptr);
    servo_->GetClockQuality().Subscribe("PTP/Controller");
  }
  done.request_stop();
  subscriber.join();
  SUCCEED() << received.load() << " received";
}

TEST_F(ServoConcurrency, StepChecksAgainstRuns) {
  std::atomic<bool> stop{false};
  std::jthread checker([&] {
    while (!stop) {
      servo_->CheckIfWeShouldStep();
      servo_->LogClocks();
    }
  });
  std::jthread slaves([&] {
    while (!stop) servo_->SlaveClockPass();
  });
  for (int i = 0; i < 1000; ++i) {
    servo_->GetOffsets().ProcessObservation(Obs("192.0.2.1", 600'000'000));
    servo_->doPeriodicTasks();
    if (i % 100 == 0) time_.Advance(5s);  // the re-enable of stepping fires on the service thread
  }
  stop = true;
}

}  // namespace
}  // namespace velkarin::discipline::servo
