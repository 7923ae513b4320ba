#pragma once
// A stop source of its own that also fires as soon as any token it follows
// does: a component's stop that ends with the agent's done, or one call's
// stop that ends with its caller's or its owner's. Follow every token
// before the tasks that use Token() start; it can neither move nor copy,
// since the callbacks point at its source.
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <vector>

namespace velkarin::base {

class StopAny {
 public:
  StopAny() = default;
  explicit StopAny(std::initializer_list<std::stop_token> tokens) {
    for (const auto& t : tokens) Follow(t);
  }
  StopAny(const StopAny&) = delete;
  StopAny& operator=(const StopAny&) = delete;

  void Follow(std::stop_token token) {
    followed_.push_back(std::make_unique<std::stop_callback<Fire>>(std::move(token), Fire{&source_}));
  }
  void RequestStop() { source_.request_stop(); }
  std::stop_token Token() const { return source_.get_token(); }

 private:
  struct Fire {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::vector<std::unique_ptr<std::stop_callback<Fire>>> followed_;
};

}  // namespace velkarin::base
