/*
 * Times two paths of a ServoStack and prints their averages to stdout. The first floods one
 * offsets store from several threads while another empties its queue. The second is
 * single-threaded: it hands samples straight to the store and times only doPeriodicTasks. Each
 * measurement builds its own stack, so no state carries over.
 */
#pragma once
// What the servo's hot paths cost: RegisterObservation under 8 producers
// (with the intake draining the queue), and one servo run over 1, 10 and
// 100 sources through the whole stack on the simulated clock.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "servo_stack.h"

namespace velkarin::servo_sim {

inline void PrintRegisterCost() {
  constexpr int kProducers = 8;
  constexpr int kCalls = 200'000;
  ServoStack stack(Scenario{});
  auto& offsets = stack.Servo().GetOffsets();
  std::stop_source stop;
  std::atomic<long> filed{0};
  std::jthread intake([&] {
    while (!stop.stop_requested()) {
      if (offsets.ProcessQueuedObservation()) {
        filed.fetch_add(1, std::memory_order_relaxed);
      } else {
        std::this_thread::yield();
      }
    }
  });
  core::sources::SingleObservation o;
  o.Source = "192.0.2.1";
  o.Role = core::sources::kClockTypePrimary;
  o.Protocol = core::sources::kProtocolPTP;
  const auto start = std::chrono::steady_clock::now();
  {
    // Leaving this scope joins the producers, so the elapsed time covers all 1,600,000 calls.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) offsets.RegisterObservation(o);
      });
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  stop.request_stop();
  // After the join the count is final, which is why relaxed increments are enough.
  intake.join();
  const double calls = static_cast<double>(kProducers) * kCalls;
  // With 1,600,000 calls in 0.8 s this prints 500 ns, though each producer, making 200,000 of
  // them, spent about 4,000 ns per call.
  std::printf("RegisterObservation, %d producers: %.0f ns per call (wall time / calls), %.1f %% filed, "
              "the rest dropped with their Warning\n",
              kProducers, ns / calls, 100.0 * static_cast<double>(filed.load()) / calls);
}

inline void PrintRunCost() {
  for (int n : {1, 10, 100}) {
    ServoStack stack(Scenario{});
    auto& servo = stack.Servo();
    auto sample = [&](int i) {
      core::sources::SingleObservation o;
      o.Source = "192.0.2." + std::to_string(i);
      o.Role = core::sources::kClockTypePrimary;
      o.Protocol = core::sources::kProtocolPTP;
      o.Offset = base::Duration(100 + i);
      // A fixed epoch plus the stack's virtual time, so timestamps move on with each Advance
      // below.
      o.LocalTS = base::WallTime::FromUnixNanos(1'700'000'000'000'000'000 + stack.Time().Monotonic().count());
      servo.GetOffsets().ProcessObservation(o);
    };
    for (int i = 0; i < n; ++i) sample(i);
    constexpr int kRuns = 2000;
    double ns = 0;
    for (int r = 0; r < kRuns; ++r) {
      stack.Time().Advance(base::kMillisecond);
      for (int i = 0; i < n; ++i) sample(i);  // every sample new, so each run steers
      const auto start = std::chrono::steady_clock::now();
      servo.doPeriodicTasks();
      // Only the periodic run is added up; advancing the clock and filing the samples stay outside
      // the timing.
      ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("one servo run, %3d sources: %.0f ns\n", n, ns / kRuns);
  }
}

}  // namespace velkarin::servo_sim
