#include "operator/connection_limit.h"

#include <utility>

namespace velkarin::operators {

ConnectionLimit::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

void ConnectionLimit::Slot::Release() {
  if (ConnectionLimit* owner = std::exchange(owner_, nullptr)) owner->Give(key_);
}

std::optional<ConnectionLimit::Slot> ConnectionLimit::TryTake(const std::string& key) {
  std::lock_guard lock(mu_);
  std::size_t& held = held_[key];
  if (held >= per_key_) return std::nullopt;
  ++held;
  return Slot(*this, key);
}

std::size_t ConnectionLimit::Held(const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

void ConnectionLimit::Give(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto it = held_.find(key);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

}  // namespace velkarin::operators
