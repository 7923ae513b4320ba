#pragma once
// The servo controller: it owns the offset store, the clock quality and the
// traceability, turns wake-up notices into servo runs that slew the master
// host clock, checks once a second whether to step it, logs the host clocks
// and ends a step-and-exit run.
//
// Every task is a step function (one notice, one run, one step check, one
// logging pass, one tick of the main loop) that `Run` wraps in its loops on
// real tasks; a single-threaded harness calls the same steps itself to run
// a whole servo in virtual time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/time_base.h"
#include "core/commands/command_registry.h"
#include "core/config/config.h"
#include "core/events/event_sink.h"
#include "core/logging/logger.h"
#include "discipline/servo/clock_quality.h"
#include "discipline/servo/host_clocks.h"
#include "discipline/servo/notice.h"
#include "discipline/servo/offsets.h"
#include "discipline/servo/scheduler.h"
#include "discipline/servo/snapshot.h"
#include "discipline/servo/traceability.h"

namespace velkarin::discipline::servo {

inline constexpr int kStepCountBeforeStep = 10;
inline constexpr base::Duration kStepPause = 5 * base::kSecond;
inline constexpr base::Duration kPoolAnnouncementDelay = 2 * base::kSecond;
inline constexpr base::Duration kExitGrace = 500 * base::kMillisecond;
inline constexpr std::int8_t kFastestServoInterval = -7;

struct ControllerDeps {
  HostClocks* clocks = nullptr;
  base::TimeBase* time = nullptr;
  Scheduler* timers = nullptr;
  core::EventSink* sink = nullptr;
  // Where the servo commands are registered; none: not registered.
  core::CommandRegistry* registry = nullptr;
  // Ends the process through Critical; by default the logger's own.
  std::function<void(const core::Logger& logger, const std::string& msg)> critical;
  // Ends the process with a status; by default the exit hook.
  std::function<void(int status)> exit;
  bool compute_module = false;
};

// The first setting the servo refuses at start (the real-time-clock
// interval, then the step-and-exit time-out), as the text it ends with;
// empty when there is none.
std::string CheckStartupSettings(const core::Config& config);

// The servo period of a log2 interval: 1e9 / (1 / 2^n) ns, truncated.
base::Duration ServoPeriodOf(std::int8_t interval);

class Controller {
 public:
  // Settles the real-time-clock interval and the step-and-exit settings
  // (either can end the process) and registers the commands.
  Controller(const core::Config& config, ControllerDeps deps);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  Offsets& GetOffsets() { return offsets_; }
  ClockQuality& GetClockQuality() { return clockQuality_; }
  Traceability& GetTraceability() { return traceability_; }
  NoticeChannel& Notices() { return notices_; }
  void ResetAllServos();

  // The main loop: starts the tasks, ticks until done fires, then logs
  // "Servo exiting" and returns 500 ms later.
  void Run(std::stop_token done);

  // ---- the step functions -------------------------------------------------

  // One notice of the wake-up task.
  void HandleNotice(ServoNotice notice);
  bool DoWeRun(int kind);
  // One servo run.
  void doPeriodicTasks();
  void updateServoIntervalIfRequired(std::int8_t interval);
  // One step check.
  void CheckIfWeShouldStep();
  // One clock-logging pass.
  void LogClocks();
  // One slave-clock pass.
  void SlaveClockPass();
  // One tick of the main loop: posts TICKER; answers the new period when
  // the interval changed since the last tick.
  std::optional<base::Duration> MainLoopTick();
  // The wait of the wake-up task before its first notice (logs it).
  base::Duration WakeUpDelay();
  // Arms the step-and-exit time-out (Run does it when enabled).
  void EnableStepAndExitDieTimeout();
  void enableStepping();

  // ---- state, for the harness and tests -------------------------------------

  std::int8_t ServoInterval() const { return servoInterval_.load(); }
  base::Duration ServoPeriod() const { return ServoPeriodOf(ServoInterval()); }
  int ControlCounter() const { return controlCounter_.load(); }
  bool PauseStepping() const { return pauseStepping_.load(); }
  int SourcePoolInUse() const { return sourcePoolInUse_.load(); }
  bool StepAndExitEnabled() const { return stepAndExitEnabled_; }
  base::Duration StepAndExitTimeout() const { return stepAndExitTimeout_; }
  base::Duration RTCInterval() const { return rtcInterval_; }
  bool Ending() const { return ending_.load(); }

  // The pool: the primaries, else the secondaries; announces a change of
  // pool 2 s later.
  Snapshot getSourcesSnapshot();
  void addClockNamesToSourcesSnapshot(Snapshot& snapshot);
  // The indicators of each clock whose median is fresh; marks the samples
  // used and keeps the median's key of each clock.
  std::map<std::string, SnapshotKI> getKeyIndicatorsMap(const Snapshot& snapshot, const std::string& master,
                                                        std::map<std::string, std::string>* median_keys = nullptr);

 private:
  void Critical(const std::string& msg);
  void SettleRTCInterval(const core::Config& config);
  void getStepAndExit(const core::Config& config);
  void doTemperedClockStepProcedure(std::int64_t offset, base::Duration limit);
  void CountForStepAndExit(std::int64_t accuracy);
  void StepAndExitInPeace();
  void UpdateClockQualityFrom(const std::string& median_key);
  void Annotate(const std::string& text, const std::string& tags);
  void RunTasks(std::stop_token done);
  void RunWakeUp(std::stop_token done);
  void RunEvery(base::Duration period, std::stop_token done, const std::function<void()>& step);

  core::Logger logger_{"Servo/Controller"};
  ControllerDeps deps_;
  bool arrivalDriven_;
  bool httpEnabled_;
  std::string adjustClockDelay_;
  bool rtcEnabled_;
  base::Duration rtcInterval_{0};
  bool stepAndExitEnabled_ = false;
  base::Duration stepAndExitTimeout_{0};

  NoticeChannel notices_{kNoticeQueueSize};
  Offsets offsets_;
  ClockQuality clockQuality_;
  Traceability traceability_;

  std::mutex lock_;  // the servo lock
  std::atomic<int> sourcePoolInUse_{0};
  std::atomic<std::int8_t> servoInterval_{0};
  std::atomic<bool> intervalChanged_{false};
  std::atomic<bool> pauseStepping_{false};
  std::atomic<int> controlCounter_{0};
  int stepAndExitCounter_ = 0;
  std::atomic<bool> ending_{false};
  bool masterClockSlewedSinceLogging_ = false;
  bool slavesClocksSlewedSinceLogging_ = false;
  // Wake-up state, touched only by the wake-up task.
  int lastBy_ = 0;
  std::optional<base::Duration> lastTime_;

  std::vector<std::jthread> tasks_;
  std::jthread slaveTask_;  // started by the wake-up task
};

}  // namespace velkarin::discipline::servo
