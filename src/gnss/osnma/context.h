#pragma once
// A request's context: a stop token (cancellation) and an optional
// deadline on a time base, as the bridge's waits and requests take them.
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/time_base.h"

namespace velkarin::gnss::osnma {

struct Context {
  std::stop_token stop;
  base::Duration deadline = base::Duration::max();  // monotonic, on the bridge's time base

  // A child whose deadline is at most `timeout` from now.
  Context WithTimeout(base::TimeBase& time, base::Duration timeout) const;
  // "context canceled" once stopped, else "context deadline exceeded".
  std::string Err() const;
};

// A stop source that fires as soon as any of the given tokens does.
class StopAny {
 public:
  explicit StopAny(std::initializer_list<std::stop_token> tokens);
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Fire {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::vector<std::unique_ptr<std::stop_callback<Fire>>> callbacks_;
};

}  // namespace velkarin::gnss::osnma
