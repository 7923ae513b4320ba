#pragma once
// Closed-loop simulation of a steering algorithm in virtual time.
//
// A simulated oscillator (initial phase and frequency error, random-walk
// frequency noise, ageing, frequency steps) is measured against a perfect
// reference (white noise, one-sided delay spikes, a constant asymmetry,
// gaps) every 2^interval s. Each measurement goes to the servo under test,
// whose answer is applied through the adjustment quantum of the clock
// interface (truncated toward zero), exactly as a host clock applies it:
// state 2 slews, state 1 steps by the measured offset and then slews,
// state 0 does nothing.
//
// Conventions: an offset is reference minus local clock (positive when the
// clock is behind); a positive frequency correction makes the clock run
// faster. The same seed gives the same run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/time.h"
#include "discipline/algos/algo_pid.h"
#include "discipline/algos/algorithm.h"
#include "discipline/algos/linreg.h"
#include "discipline/algos/pi.h"

extern char** environ;

namespace velkarin::servo_sim {

// ---- scenario -------------------------------------------------------------

struct FrequencyStep {
  double at_s = 0;
  double ppb = 0;
};

struct Gap {
  double from_s = 0;
  double to_s = 0;
};

struct Oscillator {
  double initial_offset_ns = 0;     // reference minus local at the start
  double initial_frequency_ppb = 0; // rate error of the free-running clock (positive: fast)
  double random_walk_ppb = 0;       // frequency random walk, ppb per sqrt(s)
  double ageing_ppb_per_day = 0;
  std::vector<FrequencyStep> steps;
};

struct Measurement {
  double white_noise_ns = 0;     // standard deviation
  double spike_probability = 0;  // per measurement
  double spike_mean_ns = 0;      // mean offset error of a delay spike (always positive)
  double asymmetry_ns = 0;       // constant offset error
  std::vector<Gap> gaps;         // no measurement inside these
};

struct Scenario {
  std::string algo = "sigma";
  std::string label;               // what the row shows besides the parameters
  Oscillator oscillator;
  Measurement measurement;
  std::int64_t quantum_ppb = 100;  // 100: precise interface; 6400: ordinary
  std::int8_t interval = 0;        // log2 of the sample interval in seconds
  double duration_s = 3000;
  double step_at_s = -1;           // when >= 0: a 1 ppm frequency step then
  std::uint64_t seed = 1;
};

struct Result {
  std::optional<double> lock_s;      // start of the first 120 s under the threshold
  double rms_ns = 0;                 // steady state: the last 600 s before the step, not before lock
  double mean_ns = 0;
  double p99_ns = 0;                 // of |offset|
  double max_ns = 0;                 // of |offset|
  double freq_rms_ppb = 0;           // residual frequency error
  std::optional<double> recovery_s;  // after the step; 0 when the offset never left the threshold
  double step_peak_ns = 0;           // largest |offset| after the step
  double threshold_ns = 0;
  std::size_t samples = 0;
  std::string error;                 // set when the servo failed
};

constexpr double kLockHold_s = 120;
constexpr double kSteadyWindow_s = 600;
constexpr double kStepPpb = 1000;

inline double Threshold(const Scenario& s) { return std::max(10'000.0, 5 * s.measurement.white_noise_ns); }

// ---- servos ---------------------------------------------------------------

struct Command {
  double ppb = 0;
  int state = discipline::kAlgoUnlocked;
};

class SimServo {
 public:
  virtual ~SimServo() = default;
  // One measurement: offset (ns) and the local time stamp (ns since the
  // Unix epoch). None when the servo failed (see Error).
  virtual std::optional<Command> Sample(double offset_ns, std::int64_t timestamp_ns) = 0;
  // The correction now in force, as read back from the clock.
  virtual void Applied(double /*ppb*/) {}
  virtual std::string Error() const { return {}; }
};

// The algorithm a host clock makes for a steering name, for the system
// clock: "beta" the regression, "alpha" and "gamma" the PI with software
// gains, anything else the PID.
inline std::unique_ptr<discipline::Algorithm> MakeAlgorithm(const std::string& name, std::int8_t interval,
                                                            double initial_ppb = 0) {
  std::unique_ptr<discipline::Algorithm> algo;
  if (name == "beta") {
    algo = std::make_unique<discipline::LinReg>(0, initial_ppb);
  } else if (name == "alpha" || name == "gamma") {
    algo = std::make_unique<discipline::Pi>(0, initial_ppb, false);
  } else {
    algo = discipline::NewAlgoPIDWithTuner("system", 0, initial_ppb, 0, false, false);
  }
  algo->UpdatePPS(interval);
  algo->ResetServo();
  return algo;
}

class AlgorithmServo : public SimServo {
 public:
  explicit AlgorithmServo(std::unique_ptr<discipline::Algorithm> algo) : algo_(std::move(algo)) {}
  std::optional<Command> Sample(double offset_ns, std::int64_t timestamp_ns) override {
    const auto answer = algo_->CalculateFrequency(offset_ns, base::WallTime::FromUnixNanos(timestamp_ns));
    return Command{static_cast<double>(answer.entry.Frequency), answer.state};
  }
  void Applied(double ppb) override { algo_->UpdateClockFreq(ppb); }

 private:
  std::unique_ptr<discipline::Algorithm> algo_;
};

// Parses one answer line "ppb state".
inline std::optional<Command> ParseAnswer(const std::string& line) {
  std::istringstream in(line);
  Command c;
  std::string extra;
  if (!(in >> c.ppb >> c.state) || (in >> extra) || !std::isfinite(c.ppb)) return std::nullopt;
  if (c.state < discipline::kAlgoUnlocked || c.state > discipline::kAlgoLocked) return std::nullopt;
  return c;
}

// A servo in another process, started by "/bin/sh -c command": it reads one
// line "offset_ns timestamp_ns" per measurement on its standard input and
// answers one line "ppb state" on its standard output. Its environment
// carries SERVO_SIM_INTERVAL (the log2 sample interval).
class PipeServo : public SimServo {
 public:
  static constexpr int kAnswerTimeoutMs = 10'000;

  PipeServo(const std::string& command, std::int8_t interval) { Start(command, interval); }
  ~PipeServo() override { Stop(); }
  PipeServo(const PipeServo&) = delete;
  PipeServo& operator=(const PipeServo&) = delete;

  std::optional<Command> Sample(double offset_ns, std::int64_t timestamp_ns) override {
    if (!error_.empty()) return std::nullopt;
    const std::string line =
        fmt::format("{} {}\n", base::SaturatingCast<std::int64_t>(offset_ns), timestamp_ns);
    if (!WriteAll(line)) return Fail("cannot write to the servo process");
    auto answer = ReadLine();
    if (!answer) return Fail("no answer from the servo process");
    auto command = ParseAnswer(*answer);
    if (!command) return Fail("malformed answer from the servo process: \"" + *answer + "\"");
    return command;
  }
  std::string Error() const override { return error_; }

 private:
  void Start(const std::string& command, std::int8_t interval) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      error_ = std::string("socketpair: ") + std::strerror(errno);
      return;
    }
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "SERVO_SIM_INTERVAL=", 19) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("SERVO_SIM_INTERVAL=" + std::to_string(interval));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh", dash_c = "-c", cmd = command;
    char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, sv[1], STDOUT_FILENO);
    const int rc = posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(sv[1]);
    fd_ = sv[0];
    if (rc != 0) {
      pid_ = -1;
      error_ = std::string("posix_spawn: ") + std::strerror(rc);
    }
  }

  // Closing our end tells the child to finish; one that does not within
  // two seconds is killed.
  void Stop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  std::nullopt_t Fail(std::string why) {
    error_ = std::move(why);
    return std::nullopt;
  }

  bool WriteAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<std::string> ReadLine() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, kAnswerTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[512];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  pid_t pid_ = -1;
  std::string buffer_;
  std::string error_;
};

// ---- the loop -------------------------------------------------------------

// What the run leaves for the analysis: per sample the true offset and the
// residual frequency error.
struct Trace {
  double dt_s = 1;
  std::vector<double> offset_ns;
  std::vector<double> freq_error_ppb;
  std::string error;
};

inline std::int64_t Quantise(double ppb, std::int64_t quantum) {
  const auto whole = base::SaturatingCast<std::int64_t>(ppb);
  return quantum > 0 ? whole / quantum * quantum : whole;
}

inline bool InGap(const Measurement& m, double t) {
  return std::any_of(m.gaps.begin(), m.gaps.end(), [t](const Gap& g) { return t >= g.from_s && t < g.to_s; });
}

// The measurement's errors: white noise, one-sided delay spikes and a
// constant asymmetry added to the true offset, from the given generator.
class MeasurementNoise {
 public:
  MeasurementNoise(const Measurement& m, std::mt19937_64& random) : m_(m), random_(random) {}
  double Measured(double true_offset_ns) {
    double offset = true_offset_ns + m_.asymmetry_ns + m_.white_noise_ns * normal_(random_);
    if (m_.spike_probability > 0 && uniform_(random_) < m_.spike_probability) {
      offset += std::exponential_distribution<double>(1.0 / m_.spike_mean_ns)(random_);
    }
    return offset;
  }
  double Normal() { return normal_(random_); }

 private:
  const Measurement& m_;
  std::mt19937_64& random_;
  std::normal_distribution<double> normal_{0.0, 1.0};
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
};

// The scenario's frequency steps, the 1 ppm step included.
inline std::vector<FrequencyStep> AllSteps(const Scenario& s) {
  std::vector<FrequencyStep> steps = s.oscillator.steps;
  if (s.step_at_s >= 0) steps.push_back({s.step_at_s, kStepPpb});
  return steps;
}

class Simulation {
 public:
  static constexpr std::int64_t kEpochNs = 1'700'000'000'000'000'000;

  Simulation(const Scenario& s, SimServo& servo)
      : s_(s), servo_(servo), random_(s.seed), dt_s_(std::ldexp(1.0, s.interval)) {
    phase_ns_ = -s.oscillator.initial_offset_ns;
    free_ppb_ = s.oscillator.initial_frequency_ppb;
    steps_ = AllSteps(s);
  }

  Trace Run() {
    Trace trace;
    trace.dt_s = dt_s_;
    const auto n = static_cast<std::size_t>(s_.duration_s / dt_s_);
    trace.offset_ns.reserve(n);
    trace.freq_error_ppb.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) * dt_s_;
      trace.offset_ns.push_back(-phase_ns_);
      trace.freq_error_ppb.push_back(free_ppb_ + applied_ppb_);
      if (!InGap(s_.measurement, t) && !Measure(t)) {
        trace.error = servo_.Error();
        break;
      }
      Advance(t);
    }
    return trace;
  }

 private:
  bool Measure(double t) {
    const double offset = noise_.Measured(-phase_ns_);
    const auto local_ns = static_cast<std::int64_t>(std::llround(static_cast<long double>(kEpochNs) +
                                                                  static_cast<long double>(t) * 1e9L + phase_ns_));
    const auto command = servo_.Sample(offset, local_ns);
    if (!command) return false;
    if (command->state == discipline::kAlgoJump) phase_ns_ += offset;
    if (command->state != discipline::kAlgoUnlocked) {
      applied_ppb_ = static_cast<double>(Quantise(command->ppb, s_.quantum_ppb));
      servo_.Applied(applied_ppb_);
    }
    return true;
  }

  void Advance(double t) {
    const Oscillator& o = s_.oscillator;
    free_ppb_ += o.ageing_ppb_per_day * dt_s_ / 86'400 + o.random_walk_ppb * std::sqrt(dt_s_) * noise_.Normal();
    for (const FrequencyStep& step : steps_) {
      if (step.at_s >= t && step.at_s < t + dt_s_) free_ppb_ += step.ppb;
    }
    phase_ns_ += (free_ppb_ + applied_ppb_) * dt_s_;
  }

  const Scenario& s_;
  SimServo& servo_;
  std::mt19937_64 random_;
  MeasurementNoise noise_{s_.measurement, random_};
  double dt_s_;
  double phase_ns_ = 0;    // local minus reference
  double free_ppb_ = 0;    // rate error of the free-running clock
  double applied_ppb_ = 0; // correction in force
  std::vector<FrequencyStep> steps_;
};

// ---- analysis -------------------------------------------------------------

// The first index from `from` (below `to`) that starts a run of `hold`
// samples with |offset| under the threshold; none when there is no such run.
inline std::optional<std::size_t> FirstHold(const std::vector<double>& offset, std::size_t from, std::size_t to,
                                            std::size_t hold, double threshold) {
  std::size_t run_start = from;
  for (std::size_t i = from; i < to; ++i) {
    if (std::fabs(offset[i]) >= threshold) {
      run_start = i + 1;
    } else if (i + 1 - run_start >= hold) {
      return run_start;
    }
  }
  return std::nullopt;
}

inline void SteadyState(const Trace& trace, std::size_t from, std::size_t to, Result& r) {
  if (from >= to) return;
  long double sum = 0, squares = 0, freq_squares = 0;
  std::vector<double> magnitude;
  magnitude.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    const double o = trace.offset_ns[i];
    sum += o;
    squares += static_cast<long double>(o) * o;
    freq_squares += static_cast<long double>(trace.freq_error_ppb[i]) * trace.freq_error_ppb[i];
    magnitude.push_back(std::fabs(o));
  }
  const auto n = static_cast<long double>(to - from);
  r.mean_ns = static_cast<double>(sum / n);
  r.rms_ns = static_cast<double>(std::sqrt(squares / n));
  r.freq_rms_ppb = static_cast<double>(std::sqrt(freq_squares / n));
  const auto p99 = magnitude.begin() + static_cast<std::ptrdiff_t>((magnitude.size() - 1) * 99 / 100);
  std::nth_element(magnitude.begin(), p99, magnitude.end());
  r.p99_ns = *p99;
  r.max_ns = *std::max_element(magnitude.begin(), magnitude.end());
}

inline Result Analyse(const Scenario& s, const Trace& trace) {
  Result r;
  r.error = trace.error;
  r.threshold_ns = Threshold(s);
  r.samples = trace.offset_ns.size();
  const std::size_t n = trace.offset_ns.size();
  const auto hold = static_cast<std::size_t>(std::ceil(kLockHold_s / trace.dt_s));
  const std::size_t step = s.step_at_s >= 0 ? std::min(n, static_cast<std::size_t>(s.step_at_s / trace.dt_s)) : n;
  const auto lock = FirstHold(trace.offset_ns, 0, step, hold, r.threshold_ns);
  if (lock) r.lock_s = static_cast<double>(*lock) * trace.dt_s;
  const auto window = static_cast<std::size_t>(kSteadyWindow_s / trace.dt_s);
  SteadyState(trace, std::max(lock.value_or(0), step > window ? step - window : 0), step, r);
  if (step < n) {
    for (std::size_t i = step; i < n; ++i) r.step_peak_ns = std::max(r.step_peak_ns, std::fabs(trace.offset_ns[i]));
    std::size_t left = step;
    while (left < n && std::fabs(trace.offset_ns[left]) < r.threshold_ns) ++left;
    if (left == n) {
      r.recovery_s = 0;
    } else if (auto back = FirstHold(trace.offset_ns, left, n, hold, r.threshold_ns)) {
      r.recovery_s = static_cast<double>(*back - step) * trace.dt_s;
    }
  }
  return r;
}

inline Result Simulate(const Scenario& s, SimServo& servo) { return Analyse(s, Simulation(s, servo).Run()); }

inline Result RunAlgorithm(const Scenario& s) {
  AlgorithmServo servo(MakeAlgorithm(s.algo, s.interval));
  return Simulate(s, servo);
}

// ---- the report -----------------------------------------------------------

inline std::string Seconds(const std::optional<double>& v) { return v ? fmt::format("{:.0f}", *v) : "-"; }

inline std::string TableHeader() {
  return fmt::format("{:<10} {:>8} {:>8} {:>7} {:>5} {:>4} {:>6} {:>9} {:>9} {:>9} {:>10} {:>9} {:>6} {:>9}",
                     "algo", "freq", "offset", "noise", "quant", "int", "lock", "rms", "mean", "p99", "max",
                     "f-rms", "recov", "peak");
}

inline std::string TableRow(const Scenario& s, const Result& r) {
  const std::string name = s.label.empty() ? s.algo : s.algo + "/" + s.label;
  if (!r.error.empty()) return fmt::format("{:<10} error: {}", name, r.error);
  return fmt::format("{:<10} {:>8} {:>8} {:>7} {:>5} {:>4} {:>6} {:>9.0f} {:>9.0f} {:>9.0f} {:>10.0f} {:>9.1f} {:>6} {:>9.0f}",
                     name, fmt::format("{:g}ppm", s.oscillator.initial_frequency_ppb / 1000),
                     fmt::format("{:g}ms", s.oscillator.initial_offset_ns / 1e6),
                     fmt::format("{:g}us", s.measurement.white_noise_ns / 1000), s.quantum_ppb, s.interval,
                     Seconds(r.lock_s), r.rms_ns, r.mean_ns, r.p99_ns, r.max_ns, r.freq_rms_ppb,
                     Seconds(r.recovery_s), r.step_peak_ns);
}

}  // namespace velkarin::servo_sim
