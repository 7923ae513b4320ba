// The load simulator on the real clock: the Delay_Req rate it reaches
// against the rate asked (N per Sync interval), and the CPU time per
// Delay_Req sent, for N = 100, 1,000 and 10,000 at Sync intervals 0 and
// -4. Each Delay_Req is built, encoded and sent with sendto() to a socket
// of this process on 127.0.0.1 that never reads (the kernel drops what its
// buffer cannot hold), so the figures include the system call. The CPU
// time is the whole process's: the send task and its wake-ups.
//
// Reproduce:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build/release -j3 --target bench_ptp_load_simulator
//   build/release/bench/bench_ptp_load_simulator [seconds per case, default 2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/timer_service.h"
#include "base/time_base.h"
#include "ptp/client/client.h"
#include "ptp/simulator/simulator.h"

namespace {

using namespace velkarin;
using namespace velkarin::ptp;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A multicast-mode port whose event socket is a real UDP socket.
class BenchPort : public SignallingPort, public SimulatorPort {
 public:
  explicit BenchPort(std::int8_t interval) : interval_(interval) {
    sink_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof to_;
    if (::bind(sink_, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) != 0 ||
        ::getsockname(sink_, reinterpret_cast<sockaddr*>(&to_), &len) != 0) {
      std::abort();
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  }
  ~BenchPort() override {
    ::close(fd_);
    ::close(sink_);
  }

  void SendSignalling(std::span<const std::uint8_t>, const platform::UdpAddress&) override {}
  std::uint8_t SignallingDomain() const override { return 0; }
  std::uint8_t SignallingVersion() const override { return kVersion2008; }
  const PortIDField& LocalPortId() const override { return local_; }
  PortIDField RemotePortId() const override { return {}; }
  std::uint16_t NextSignallingSequence() override { return 0; }
  const core::Logger& GetLogger() const override { return logger_; }
  Statistics& Stats() override { return stats_; }
  base::TimerService& SubscriptionTimers() override { return timers_; }
  std::string SignallingInterface() const override { return ""; }
  std::int8_t DesiredInterval(std::uint8_t) const override { return 0; }
  void SetGrantedInterval(std::uint8_t, std::int8_t) override {}
  bool HandToMasterSide(const Message&) override { return false; }
  bool HandGrantToSimulator(const platform::UdpAddress&, const GrantUnicastTransmissionTLV&, const PortIDField&,
                            const PortIDField&) override {
    return false;
  }

  SignallingPort& SimulatorSignalling() override { return *this; }
  std::int8_t GetActualSyncPPS() const override { return interval_; }
  int Mode() const override { return kModeMulticast; }
  bool DelayRequestsAreUnicast() const override { return false; }
  Destinations SimulatorDestinations() const override { return {}; }
  void SendEvent(std::span<const std::uint8_t> bytes, const platform::UdpAddress&) override {
    (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  base::TimeBase& SimulatorTime() override { return base::RealTimeBase(); }
  std::stop_token SimulatorDone() const override { return done_.get_token(); }

 private:
  const std::int8_t interval_;
  int fd_ = -1;
  int sink_ = -1;
  sockaddr_in to_{};
  PortIDField local_{{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x12, 0x34, 0x56}}, 1};
  core::Logger logger_{"bench"};
  Statistics stats_{0, nullptr, false, false, ""};
  base::TimerService timers_{base::RealTimeBase()};
  std::stop_source done_;

 public:
  SimulatorSlot slot;  // last: stops before what it uses
};

void RunCase(int n, std::int8_t interval, double seconds) {
  BenchPort port(interval);
  const double cpu_before = CpuSeconds();
  const auto wall_before = std::chrono::steady_clock::now();
  if (port.slot.StartSimulator(port, n) != "Simulator started") std::abort();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t sent = port.slot.Current()->Counter();
  (void)port.slot.StopSimulator();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = CpuSeconds() - cpu_before;
  const double asked = n / std::ldexp(1.0, interval);
  const double reached = static_cast<double>(sent) / wall;
  std::printf("%6d %9d %12.0f %12.0f %8.1f%% %14.2f\n", n, interval, asked, reached, 100.0 * reached / asked,
              sent ? cpu * 1e9 / static_cast<double>(sent) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::printf("Load simulator: Delay_Req rate reached against asked, CPU per send (%.1f s per case)\n", seconds);
  std::printf("%6s %9s %12s %12s %9s %14s\n", "N", "interval", "asked/s", "reached/s", "reached", "CPU ns/send");
  for (const std::int8_t interval : {0, -4}) {
    for (const int n : {100, 1000, 10000}) RunCase(n, interval, seconds);
  }
  return 0;
}
