#pragma once
// A component's own stop that also fires when the agent's done fires, so
// its tasks end at shutdown or when the component is destroyed first.
#include <optional>
#include <stop_token>

namespace velkarin::ptp {

class StopForward {
 public:
  // Starts following done (call once, before the tasks start).
  void Follow(std::stop_token done) { callback_.emplace(std::move(done), Fire{&stop_}); }
  void RequestStop() { stop_.request_stop(); }
  std::stop_token Token() const { return stop_.get_token(); }

 private:
  struct Fire {
    std::stop_source* to;
    void operator()() const { to->request_stop(); }
  };
  std::stop_source stop_;
  std::optional<std::stop_callback<Fire>> callback_;
};

}  // namespace velkarin::ptp
