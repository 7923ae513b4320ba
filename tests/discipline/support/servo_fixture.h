#pragma once
// A whole servo on fake host clocks, driven in virtual time, with its
// fatal exits and process exits recorded instead of taken.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "discipline/servo/controller.h"
#include "discipline/servo/virtual_driver.h"
#include "support/store_fixture.h"

namespace velkarin::discipline::servo::testing {

struct Exit {
  base::Duration at;
  int status;
};

class ServoFixture : public ::testing::Test {
 protected:
  ServoFixture() { sink_.SetStdoutEnabled(false); }

  Controller& Servo() {
    if (!servo_) {
      ControllerDeps deps;
      deps.clocks = &clocks_;
      deps.time = &time_;
      deps.timers = &timers_;
      deps.sink = &sink_;
      deps.registry = &registry_;
      deps.critical = [this](const core::Logger&, const std::string& msg) { criticals_.push_back(msg); };
      deps.exit = [this](int status) { exits_.push_back({time_.Monotonic(), status}); };
      servo_ = std::make_unique<Controller>(config_, deps);
    }
    return *servo_;
  }
  VirtualDriver& Driver() {
    if (!driver_) driver_ = std::make_unique<VirtualDriver>(Servo(), time_, timers_);
    return *driver_;
  }
  // A source sampling every `every` from `first` on, at a constant offset
  // until `until` (monotonic), silent afterwards.
  void AddSource(core::sources::SingleObservation o, base::Duration first, base::Duration every,
                 base::Duration until = base::Duration::max()) {
    Driver().AddSource(first, every, [this, o, until]() -> std::optional<core::sources::SingleObservation> {
      if (time_.Monotonic() >= until) return std::nullopt;
      auto obs = o;
      obs.LocalTS = time_.WallNow().StripMonotonic();
      return obs;
    });
  }
  core::Config config_ = core::DefaultConfig();
  LogCapture logs_;
  base::VirtualTimeBase time_;
  ManualScheduler timers_{time_};
  FakeHostClocks clocks_{time_};
  core::RecordingEventSink sink_;
  core::CommandRegistry registry_;
  std::vector<std::string> criticals_;
  std::vector<Exit> exits_;
  std::unique_ptr<Controller> servo_;
  std::unique_ptr<VirtualDriver> driver_;
};

}  // namespace velkarin::discipline::servo::testing
