/*
 * Stands in for the clocks under the servo: requests are written to histories and no clock is
 * moved. Steps, slews and logged traceabilities have lists of their own, while most other commands
 * are kept as text in one list in call order. A slew takes no offset, so the data set before it is
 * held and supplies the value recorded. One mutex guards the histories and the answers a test
 * sets, and the getters return copies, so a test can read while another thread calls in.
 */
#pragma once
// Fakes for tests of the servo: host clocks that record what the servo asks
// of them, and a capture of log lines.
#include <mutex>
#include <string>
#include <vector>

#include "base/time_base.h"
#include "core/logging/logger.h"
#include "core/support/log_capture.h"
#include "discipline/servo/host_clocks.h"

namespace velkarin::discipline::servo::testing {

using core::testing::LogCapture;
using core::testing::LogLine;

// Host clocks that only record: one clock "system".
class FakeHostClocks : public HostClocks {
 public:
  explicit FakeHostClocks(base::TimeBase& time) : time_(time) {}

  std::string MasterClockName() override { return "system"; }
  std::string FirstClockName() override { return "system"; }
  // Arrival stamps follow the given time base, with the monotonic part stripped so that only wall
  // time is left.
  base::WallTime ArrivalTime() override { return time_.WallNow().StripMonotonic(); }
  void EnableHoldover() override { Record("EnableHoldover"); }
  void DisableHoldover() override { Record("DisableHoldover"); }
  void SetMasterClockData(const MasterClockData& data) override {
    std::lock_guard lock(mu_);
    data_ = data;
  }
  // Records the Accuracy of the latest SetMasterClockData, so that call has to come first: data
  // with Accuracy 42 followed by a slew adds 42. The value and its time are added under one lock
  // and share an index.
  void SlewMasterClock() override {
    std::lock_guard lock(mu_);
    slews_.push_back(data_.Accuracy);
    slew_times_.push_back(time_.Monotonic());
  }
  // The request is recorded whatever the answer is, so a refused step also appears in Steps(). The
  // answer is true until SetStepAnswer changes it.
  bool StepMasterClock(std::int64_t offset_ns, base::Duration limit) override {
    std::lock_guard lock(mu_);
    steps_.push_back({offset_ns, limit, time_.Monotonic()});
    return step_answer_;
  }
  void StepSlaveClocksIfNecessary(base::Duration limit) override { Record("StepSlaves " + std::to_string(limit.count())); }
  // This call and LogForSlaveClocks leave no trace, so a test can't tell from Calls() whether they
  // were made.
  void SlewSlaveClocks() override {}
  void LogForSlaveClocks() override {}
  void LogMasterClock(std::int64_t traceability) override {
    std::lock_guard lock(mu_);
    logged_.push_back(traceability);
  }
  // std::to_string promotes the 8-bit interval to int, so 5 is recorded as "UpdatePPS 5" and not
  // as a character.
  void UpdatePPS(std::int8_t interval) override { Record("UpdatePPS " + std::to_string(interval)); }
  void ResetServos() override { Record("ResetServos"); }
  StepLimits GetStepLimits() override {
    std::lock_guard lock(mu_);
    return limits_;
  }

  struct Step {
    std::int64_t offset;
    base::Duration limit;
    base::Duration at;  // monotonic
  };
  void SetStepAnswer(bool stepped) {
    std::lock_guard lock(mu_);
    step_answer_ = stepped;
  }
  void SetStepLimits(StepLimits limits) {
    std::lock_guard lock(mu_);
    limits_ = limits;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::int64_t> Slews() const {
    std::lock_guard lock(mu_);
    return slews_;
  }
  std::vector<base::Duration> SlewTimes() const {
    std::lock_guard lock(mu_);
    return slew_times_;
  }
  std::vector<Step> Steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }
  std::vector<std::int64_t> Logged() const {
    std::lock_guard lock(mu_);
    return logged_;
  }
  MasterClockData Data() const {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  // Takes the lock itself, so it must not be called with mu_ already held: std::mutex is not
  // recursive.
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Held by reference, so the time base must outlive this object.
  base::TimeBase& time_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::int64_t> slews_;
  std::vector<base::Duration> slew_times_;
  std::vector<Step> steps_;
  std::vector<std::int64_t> logged_;
  MasterClockData data_;
  StepLimits limits_;
  bool step_answer_ = true;
};

}  // namespace velkarin::discipline::servo::testing
