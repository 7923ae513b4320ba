/*
 * Ends the process through a replaceable action. Exit runs the installed hook, or without one
 * calls FlushAll and then _exit, which skips static destructors and atexit handlers. One mutex
 * guards the hook and both lists.
 */
#include "base/exit_hook.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

namespace velkarin::base {

namespace {
std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
ExitHook& CurrentHook() {
  static ExitHook hook;
  return hook;
}
std::vector<FlushHook>& Flushers() {
  static std::vector<FlushHook> flushers;
  return flushers;
}
std::vector<FlushHook>& Waiters() {
  static std::vector<FlushHook> waiters;
  return waiters;
}
}  // namespace

void FlushAll() {
  std::vector<FlushHook> waiters;
  std::vector<FlushHook> flushers;
  {
    // The lists are copied so that the hooks run with the mutex released: one that registers
    // another hook or calls Exit would otherwise deadlock here. A hook added during the run is not
    // part of these copies.
    std::lock_guard lock(HookMutex());
    waiters = Waiters();
    flushers = Flushers();
  }
  for (auto& w : waiters) w();
  for (auto& f : flushers) f();
  std::fflush(stdout);
  std::fflush(stderr);
}

void Exit(int status) {
  ExitHook hook;
  {
    std::lock_guard lock(HookMutex());
    hook = CurrentHook();
  }
  if (hook) {
    hook(status);
    // A test hook that returns must not let the caller continue past a
    // fatal path; it is expected to throw or never return.
    std::terminate();
  }
  FlushAll();
  _exit(status);
}

ExitHook SetExitHook(ExitHook hook) {
  std::lock_guard lock(HookMutex());
  ExitHook old = std::move(CurrentHook());
  CurrentHook() = std::move(hook);
  return old;
}

void AddExitFlusher(FlushHook flush) {
  std::lock_guard lock(HookMutex());
  Flushers().push_back(std::move(flush));
}

void AddExitWaiter(FlushHook wait) {
  std::lock_guard lock(HookMutex());
  Waiters().push_back(std::move(wait));
}

}  // namespace velkarin::base
