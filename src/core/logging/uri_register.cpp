#include "core/logging/uri_register.h"

#include <atomic>

#include "core/config/holders.h"

namespace velkarin::core {

UriRegister::UriRegister(std::uint64_t factor, bool monitor_only)
    : log_factor_(factor), log_monitor_only_(monitor_only) {}

bool UriRegister::ShouldLog(std::string_view key) {
  Uri* entry = nullptr;
  {
    std::shared_lock lock(mu_);
    auto it = uris_.find(key);
    if (it != uris_.end()) entry = it->second.get();
  }
  if (entry == nullptr) {
    std::unique_lock lock(mu_);
    auto& slot = uris_[std::string(key)];
    if (!slot) {
      slot = std::make_unique<Uri>();
      slot->uri = std::string(key);
    }
    entry = slot.get();
  }
  std::lock_guard lock(entry->mu);
  ++entry->counter;
  return entry->counter % log_factor_ == 0;
}

namespace {
std::atomic<UriRegister*>& Register() {
  static std::atomic<UriRegister*> reg{nullptr};
  return reg;
}
}  // namespace

std::unique_ptr<UriRegister> MakeUriRegister(std::uint64_t factor, bool monitor_only) {
  if (factor < 2) return nullptr;
  return std::make_unique<UriRegister>(factor, monitor_only);
}

void NewUriRegister() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto& pruning = AppConfig().clock_sync.advanced.logging.pruning;
    Register().store(MakeUriRegister(pruning.factor, pruning.log_monitor_only_sources).release());
  });
}

UriRegister* GetUriRegister() { return Register().load(); }

bool ShouldLog(std::string_view key) {
  UriRegister* reg = GetUriRegister();
  return reg == nullptr || reg->ShouldLog(key);
}

}  // namespace velkarin::core
