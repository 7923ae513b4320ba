#pragma once
// Channel<T>: the queue between tasks. A channel has a fixed capacity:
//
//   - capacity N > 0: a FIFO buffer of N items. TrySend fails when it is
//     full; Send waits for room.
//   - capacity 0: a rendezvous. An item passes only from a sender straight
//     to a receiver that is waiting at that moment. TrySend succeeds only
//     while a receiver is waiting, and that receiver then gets the item.
//
// Every blocking call takes a std::stop_token and ends when it fires. A
// token already stopped on entry ends the call at once: Receive gives
// nothing, Send sends nothing. Nothing handed over is lost when stop fires
// at the same moment: an item TrySend or Send reported as sent is either
// received by exactly one receiver or still in the channel, and a receiver
// that was handed an item returns it even if its stop fired just after.
//
// Select (base/select.h) waits on several channels at once.
//
// A channel must outlive every call on it; destroy it only when no task is
// waiting on it.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/time_base.h"

namespace velkarin::base {

namespace detail {

class SelectableChannel;

// One receive case of a wait: the channel and where its item goes (an
// std::optional<T> of the channel's T).
struct RecvRef {
  SelectableChannel* channel;
  void* slot;
};

// Waits until one of the cases receives an item, the stop token fires or,
// when `time` is given, its monotonic clock reaches the deadline. Returns
// the index of the case that received (its slot then holds the item),
// Wakeup::kStopped or Wakeup::kDeadline.
int AwaitAny(std::span<const RecvRef> cases, TimeBase* time, Duration deadline, std::stop_token stop);

class SelectableChannel {
 protected:
  ~SelectableChannel() = default;

 private:
  friend int AwaitAny(std::span<const RecvRef>, TimeBase*, Duration, std::stop_token);
  // Takes a ready item into the slot when `waiter` wins it, else registers
  // the waiter. True when the waiter has fired (here or before): stop
  // registering on further channels.
  virtual bool TakeOrRegister(Wakeup& waiter, int index, void* slot) = 0;
  virtual void Unregister(Wakeup& waiter) = 0;
};

}  // namespace detail

// The buffered items of a channel, oldest first. Its slots are kept as it
// drains, so a channel in steady use allocates nothing per item (a deque
// of large items allocates one block for each); after a burst beyond
// kKeptSlots, the slots go once it is empty.
template <class T>
class ItemRing {
 public:
  static constexpr std::size_t kKeptSlots = 64;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& front() { return *slots_[head_]; }
  void push_back(T&& value) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    if (--size_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeptSlots) std::vector<std::optional<T>>().swap(slots_);
    }
  }

 private:
  void Grow() {
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(8, 2 * slots_.size()));
    for (std::size_t i = 0; i < size_; ++i) bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
class Channel final : public detail::SelectableChannel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t Capacity() const { return capacity_; }
  // Items in the buffer (always 0 for a rendezvous channel).
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return buffer_.size();
  }

  // Never blocks. False when the item cannot be taken now: the buffer is
  // full or, for a rendezvous, no receiver is waiting. The rvalue form
  // leaves `value` untouched when it fails.
  bool TrySend(T&& value) {
    std::lock_guard lock(mu_);
    return OfferLocked(value);
  }
  bool TrySend(const T& value) { return TrySend(T(value)); }

  // Waits until the item is taken (buffered or received); false when the
  // stop token fired first, and then the item was not sent.
  bool Send(T value, std::stop_token stop) {
    Wakeup wakeup;
    StopWake on_stop(std::move(stop), wakeup);
    {
      std::lock_guard lock(mu_);
      if (wakeup.Reason() != Wakeup::kPending) return false;
      if (OfferLocked(value)) return true;
      senders_.push_back({&wakeup, &value});
    }
    if (wakeup.Wait() == kDelivered) return true;
    std::lock_guard lock(mu_);
    std::erase_if(senders_, [&](const Sender& s) { return s.wakeup == &wakeup; });
    return false;
  }

  // Never blocks: an item when one is ready now.
  std::optional<T> TryReceive() {
    std::optional<T> slot;
    std::lock_guard lock(mu_);
    TakeLocked(nullptr, 0, slot);
    return slot;
  }
  // Waits for an item; empty when the stop token fired first.
  std::optional<T> Receive(std::stop_token stop) { return ReceiveImpl(nullptr, Duration{}, std::move(stop)); }
  // Waits for an item until the time base's monotonic deadline; empty when
  // the deadline passed or the stop token fired first.
  std::optional<T> ReceiveUntil(TimeBase& time, Duration monotonic_deadline, std::stop_token stop) {
    return ReceiveImpl(&time, monotonic_deadline, std::move(stop));
  }
  std::optional<T> ReceiveFor(TimeBase& time, Duration timeout, std::stop_token stop) {
    return ReceiveUntil(time, AddSaturated(time.Monotonic(), timeout), std::move(stop));
  }

 private:
  static constexpr int kDelivered = 0;
  struct Receiver {
    Wakeup* wakeup;
    int index;
    std::optional<T>* slot;
  };
  struct Sender {
    Wakeup* wakeup;
    T* value;
  };

  std::optional<T> ReceiveImpl(TimeBase* time, Duration deadline, std::stop_token stop) {
    std::optional<T> slot;
    const detail::RecvRef ref{this, &slot};
    detail::AwaitAny(std::span(&ref, 1), time, deadline, std::move(stop));
    return slot;
  }

  // Hands the value to the first receiver still waiting, else buffers it
  // when there is room. Moves from `value` only on success.
  bool OfferLocked(T& value) {
    while (!receivers_.empty()) {
      const Receiver r = receivers_.front();
      receivers_.erase(receivers_.begin());
      if (r.wakeup->TryFire(r.index, [&] { r.slot->emplace(std::move(value)); })) return true;
    }
    if (buffer_.size() >= capacity_) return false;
    buffer_.push_back(std::move(value));
    return true;
  }

  // Moves a ready item into `slot`; with a waiter, only if the waiter wins
  // it. True when finished: the item was taken or the waiter had already
  // fired. False when nothing is ready.
  bool TakeLocked(Wakeup* waiter, int index, std::optional<T>& slot) {
    if (!buffer_.empty()) {
      auto pop = [&] {
        slot.emplace(std::move(buffer_.front()));
        buffer_.pop_front();
      };
      if (waiter == nullptr) {
        pop();
      } else if (!waiter->TryFire(index, pop)) {
        return true;
      }
      RefillFromSenderLocked();
      return true;
    }
    // Senders wait with an empty buffer only on a rendezvous channel.
    while (!senders_.empty()) {
      const Sender s = senders_.front();
      auto take = [&] { slot.emplace(std::move(*s.value)); };
      if (waiter == nullptr) {
        senders_.erase(senders_.begin());
        if (s.wakeup->TryFire(kDelivered, take)) return true;
        continue;
      }
      const auto outcome = Wakeup::TryFirePair(*waiter, index, *s.wakeup, kDelivered, take);
      if (outcome == Wakeup::PairOutcome::kFirstTaken) return true;
      senders_.erase(senders_.begin());  // delivered, or a sender that gave up
      if (outcome == Wakeup::PairOutcome::kFired) return true;
    }
    return false;
  }

  // A buffer slot came free: the first sender still waiting fills it.
  void RefillFromSenderLocked() {
    while (!senders_.empty()) {
      const Sender s = senders_.front();
      senders_.erase(senders_.begin());
      if (s.wakeup->TryFire(kDelivered, [&] { buffer_.push_back(std::move(*s.value)); })) return;
    }
  }

  bool TakeOrRegister(Wakeup& waiter, int index, void* slot) override {
    auto& typed = *static_cast<std::optional<T>*>(slot);
    std::lock_guard lock(mu_);
    if (TakeLocked(&waiter, index, typed)) return true;
    if (waiter.Reason() != Wakeup::kPending) return true;
    receivers_.push_back({&waiter, index, &typed});
    return false;
  }

  void Unregister(Wakeup& waiter) override {
    std::lock_guard lock(mu_);
    std::erase_if(receivers_, [&](const Receiver& r) { return r.wakeup == &waiter; });
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  ItemRing<T> buffer_;
  // Waiting parties, oldest first (a few at most: vectors keep their room).
  // An entry whose wakeup has already fired for another reason is stale
  // and skipped.
  std::vector<Receiver> receivers_;
  std::vector<Sender> senders_;
};

}  // namespace velkarin::base
