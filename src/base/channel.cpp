#include "base/channel.h"

namespace velkarin::base::detail {

int AwaitAny(std::span<const RecvRef> cases, TimeBase* time, Duration deadline, std::stop_token stop) {
  Wakeup wakeup;
  StopWake on_stop(std::move(stop), wakeup);
  // Each wait starts at the next case, so a busy channel cannot starve the
  // cases after it.
  thread_local std::size_t rotation = 0;
  const std::size_t n = cases.size();
  const std::size_t first = n == 0 ? 0 : rotation++ % n;
  auto at = [&](std::size_t k) { return (first + k) % n; };

  std::size_t registered = 0;
  bool fired = false;
  while (registered < n && !fired) {
    const RecvRef& c = cases[at(registered)];
    fired = c.channel->TakeOrRegister(wakeup, static_cast<int>(at(registered)), c.slot);
    if (!fired) ++registered;
  }
  if (!fired) {
    if (time != nullptr) {
      time->WaitUntil(wakeup, deadline);
    } else {
      wakeup.Wait();
    }
  }
  for (std::size_t k = 0; k < registered; ++k) cases[at(k)].channel->Unregister(wakeup);
  return wakeup.Reason();
}

}  // namespace velkarin::base::detail
