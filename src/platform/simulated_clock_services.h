#pragma once
// A simulated system clock behind the clock services.
//
// The clock has its own phase and frequency error and runs on a time base's
// monotonic time: the real one (so real NTP or PTP peers on this machine can
// discipline it, with this host's clock as the truth) or a virtual one (for
// deterministic tests). True time is the time base's wall clock at
// construction plus the monotonic time elapsed since.
//
// It follows the adjustment model exactly: the clock runs at
// adjustment / increment times its natural rate error, in whichever form was
// set last (the precise increment and the ordinary one describe the same
// rate, so each form reads back what the other set, rounded to its units).
// Reads are truncated to 100 ns. Sets and steps need the system-time
// privilege enabled through the privilege steps, as on the target platform.
// The clock holds nanoseconds since 1970 in 64 bits: a step to a time it
// cannot hold, or to within 30 years of the end of that range, is refused
// with EINVAL as the host's clock refuses it, and a clock that runs to the
// end of the range stays there.
// Which procedures exist, which libraries load and which privilege step
// fails are configurable, so every failure path of the unit above can be
// exercised; a journal records every set and step.
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/time_base.h"
#include "platform/clock_services.h"

namespace velkarin::platform {

struct ProcedureLocation {
  Library library;
  Procedure procedure;
};

// The privilege step that fails, if any.
enum class PrivilegeFailure { kNone, kLookup, kCurrentProcess, kOpenToken, kAdjust };

struct SimulatedClockConfig {
  base::Duration offset{0};        // the clock's initial error against true time
  double drift_ppb = 0;            // natural frequency error; positive runs fast
  double wander_ppb = 0;           // standard deviation of the frequency's random walk per second
  double ageing_ppb_per_day = 0;   // steady change of the natural frequency
  std::uint64_t seed = 1;          // seed of the wander
  std::uint64_t precise_increment = 10'000'000;
  std::uint32_t ordinary_increment = 156'250;
  // Procedures missing from the standard layout.
  std::vector<ProcedureLocation> missing{};
  bool kernelbase_fails_to_load = false;
  bool kernel32_fails_to_load = false;
  PrivilegeFailure privilege_failure = PrivilegeFailure::kNone;
};

struct JournalEntry {
  enum class Kind { kSetAdjustmentPrecise, kSetAdjustment, kSetSystemTime };
  Kind kind = Kind::kSetSystemTime;
  base::Duration monotonic{0};  // the time base's monotonic time of the call
  base::WallTime true_time{};   // true time of the call
  std::uint64_t adjustment = 0;
  bool disabled = false;
  FileTime time = 0;          // a step's target
  bool accepted = false;
};

class SimulatedClockServices final : public ClockServices {
 public:
  SimulatedClockServices(base::TimeBase& time_base, SimulatedClockConfig config);
  // The wall and monotonic readings the true time starts from, taken
  // together: the wall reading is bracketed by two monotonic ones and taken
  // again while the bracket is wide, since a preemption between the two
  // would put the true time off the host's real-time clock (which peers
  // on this host read) for the whole run.
  struct StartReadings {
    std::int64_t wall_ns = 0;
    base::Duration mono{};
  };
  static StartReadings ReadStart(base::TimeBase& time_base);

  base::Status LoadLibrary(Library library) override;
  bool HasProcedure(Library library, Procedure procedure) const override;
  FileTimeRead GetSystemTimePreciseAsFileTime() override;
  FileTimeRead GetSystemTimeAsFileTime() override;
  CallResult GetSystemTimeAdjustmentPrecise(std::uint64_t* adjustment, std::uint64_t* increment,
                                            bool* disabled) override;
  CallResult GetSystemTimeAdjustment(std::uint32_t* adjustment, std::uint32_t* increment, bool* disabled) override;
  CallResult SetSystemTimeAdjustmentPrecise(std::uint64_t adjustment, bool disabled) override;
  CallResult SetSystemTimeAdjustment(std::uint32_t adjustment, bool disabled) override;
  CallResult FileTimeToSystemTime(FileTime time, SystemTime* out) override;
  CallResult SetSystemTime(const SystemTime& time) override;
  CallResult LookupPrivilegeValue(std::string_view system_name, std::string_view name, Luid* luid) override;
  CallResult GetCurrentProcess(Handle* process) override;
  CallResult OpenProcessToken(Handle process, std::uint32_t desired_access, Handle* token) override;
  CallResult AdjustTokenPrivileges(Handle token, bool disable_all, const TokenPrivilege& new_state) override;

  // Changes the natural frequency error by ppb from now on, as a sudden
  // change of the oscillator (a temperature step) would.
  void StepNaturalFrequency(double ppb);

  // Faults switched on and off while running.
  void FailAdjustmentReads(bool fail);
  void FailAdjustmentSets(bool fail);

  // For assertions: the clock's error against true time now (unquantised),
  // its effective frequency error in ppb (natural error, wander and the
  // adjustment in force), true time now, and every set and step so far.
  base::Duration TrueOffset();
  double EffectiveFrequencyPpb();
  base::WallTime TrueNow();
  std::vector<JournalEntry> Journal() const;

  // The three above taken at one instant.
  struct TrueState {
    base::WallTime true_time;
    base::Duration offset{0};
    double frequency_ppb = 0;
  };
  TrueState TrueStateNow();

 private:
  struct Adjustment {
    std::uint64_t value;
    std::uint64_t increment;
    bool disabled;
  };
  // Brings the clock to the time base's present; returns that monotonic time.
  base::Duration AdvanceLocked();
  base::WallTime TrueNowLocked() const;
  void RunLocked(base::Duration span);
  void AgeLocked();
  double RateErrorLocked() const;
  FileTimeRead ReadLocked();
  CallResult ReadAdjustmentLocked(std::uint64_t increment, std::uint64_t* adjustment, bool* disabled);
  CallResult SetAdjustmentLocked(JournalEntry::Kind kind, std::uint64_t value, std::uint64_t increment,
                                 bool disabled);
  bool Exists(Procedure procedure) const;
  void RecordLocked(JournalEntry entry);

  base::TimeBase& time_base_;
  const SimulatedClockConfig config_;
  SimulatedClockServices(base::TimeBase& time_base, SimulatedClockConfig config, StartReadings start);

  const std::int64_t true_start_ns_;
  const base::Duration mono_start_;

  mutable std::mutex mu_;
  base::Duration mono_;        // monotonic time the state below belongs to
  std::int64_t clock_ns_;      // the clock's reading then, whole nanoseconds
  double clock_fraction_ = 0;  // and the fraction of a nanosecond, in [0, 1)
  double natural_ppb_;
  base::Duration next_age_;    // when the wander and ageing next step
  Adjustment adjustment_;
  std::mt19937_64 random_;
  std::normal_distribution<double> wander_{0.0, 1.0};
  bool privilege_enabled_ = false;
  bool fail_reads_ = false;
  bool fail_sets_ = false;
  std::vector<JournalEntry> journal_;
};

// Appends the simulated clock's true state to a file once a second, as
// "<true time, Unix ns> <offset ns> <effective frequency ppb>", so a test
// outside the process can see how well the agent disciplines the clock. The
// first line is written at once; each line is one append, so a reader never
// sees half a line.
class SimulatedClockTrace {
 public:
  // Opens (or creates) the file for appending and starts writing.
  static base::Result<std::unique_ptr<SimulatedClockTrace>> Start(SimulatedClockServices& clock,
                                                                  base::TimeBase& time_base,
                                                                  const std::string& path);
  ~SimulatedClockTrace();
  SimulatedClockTrace(const SimulatedClockTrace&) = delete;
  SimulatedClockTrace& operator=(const SimulatedClockTrace&) = delete;

  // The line for one state, without the line end.
  static std::string Line(const SimulatedClockServices::TrueState& state);

 private:
  SimulatedClockTrace(SimulatedClockServices& clock, base::TimeBase& time_base, int fd);
  bool WriteLine();
  void Run(std::stop_token stop);

  SimulatedClockServices& clock_;
  base::TimeBase& time_base_;
  const int fd_;
  const base::Duration first_;  // monotonic time of the first line
  std::jthread thread_;
};

}  // namespace velkarin::platform
