#pragma once
// Select: wait for the first of several channels, the stop token and an
// optional deadline, like a select statement over receive cases.
//
//   auto r = SelectFor(time, 5 * kSecond, stop, observations, ticker.C());
//   switch (r.Index()) {
//     case 0: Handle(r.Get<0>()); break;   // an item of `observations`
//     case 1: OnTick(r.Get<1>()); break;   // a tick
//     default: break;                      // r.Stopped() or r.TimedOut()
//   }
//
// Cases are numbered in argument order. When several are ready, any of
// them may be chosen (each call starts looking at a different case, so a
// busy channel cannot starve the others). Exactly one item is received per
// call: the others stay in their channels, and an item handed to this call
// is returned even when the stop token fires at the same moment. A token
// already stopped on entry gives Stopped() at once.
#include <array>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <tuple>
#include <utility>

#include "base/channel.h"
#include "base/time_base.h"

namespace velkarin::base {

namespace detail {
struct SelectRunner;
}

template <class... Ts>
class Selected {
 public:
  static constexpr int kStopped = Wakeup::kStopped;
  static constexpr int kTimedOut = Wakeup::kDeadline;

  // The case that received (0-based), or kStopped / kTimedOut.
  int Index() const { return index_; }
  bool Stopped() const { return index_ == kStopped; }
  bool TimedOut() const { return index_ == kTimedOut; }
  // The item of case I; throws std::bad_optional_access unless Index() == I.
  template <std::size_t I>
  auto& Get() {
    return std::get<I>(slots_).value();
  }
  template <std::size_t I>
  const auto& Get() const {
    return std::get<I>(slots_).value();
  }

 private:
  friend struct detail::SelectRunner;
  int index_ = Wakeup::kPending;
  std::tuple<std::optional<Ts>...> slots_;
};

namespace detail {
struct SelectRunner {
  template <class... Ts, std::size_t... I>
  static Selected<Ts...> Run(TimeBase* time, Duration deadline, std::stop_token stop,
                             std::index_sequence<I...>, Channel<Ts>&... channels) {
    Selected<Ts...> result;
    const std::array<RecvRef, sizeof...(Ts)> cases{RecvRef{&channels, &std::get<I>(result.slots_)}...};
    result.index_ = AwaitAny(cases, time, deadline, std::move(stop));
    return result;
  }
};
}  // namespace detail

// Waits for the first item of any channel, or the stop token.
template <class... Ts>
Selected<Ts...> Select(std::stop_token stop, Channel<Ts>&... channels) {
  return detail::SelectRunner::Run(nullptr, Duration{}, std::move(stop), std::index_sequence_for<Ts...>{},
                                   channels...);
}

// As Select, ending with TimedOut() once the time base's monotonic clock
// reaches the deadline.
template <class... Ts>
Selected<Ts...> SelectUntil(TimeBase& time, Duration monotonic_deadline, std::stop_token stop,
                            Channel<Ts>&... channels) {
  return detail::SelectRunner::Run(&time, monotonic_deadline, std::move(stop), std::index_sequence_for<Ts...>{},
                                   channels...);
}

template <class... Ts>
Selected<Ts...> SelectFor(TimeBase& time, Duration timeout, std::stop_token stop, Channel<Ts>&... channels) {
  return SelectUntil(time, AddSaturated(time.Monotonic(), timeout), std::move(stop), channels...);
}

// The next item of either channel, `first`'s whenever it holds one (Select
// alone takes ready cases in turns); empty once the stop token fired.
template <class T>
std::optional<T> ReceiveFirstOf(std::stop_token stop, Channel<T>& first, Channel<T>& second) {
  if (stop.stop_requested()) return std::nullopt;
  if (auto item = first.TryReceive()) return item;
  auto got = Select(std::move(stop), first, second);
  if (got.Stopped()) return std::nullopt;
  return got.Index() == 0 ? std::move(got.template Get<0>()) : std::move(got.template Get<1>());
}

}  // namespace velkarin::base
