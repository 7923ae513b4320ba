#pragma once
// Every deliberate process exit goes through one hook: it flushes standard
// output, the framework log and the event outputs, then ends the process with
// _exit. Tests replace the hook to observe exits without dying.
#include <functional>

namespace velkarin::base {

using ExitHook = std::function<void(int status)>;
using FlushHook = std::function<void()>;

// Ends the process (or calls the test's replacement) with the given status.
[[noreturn]] void Exit(int status);

// Replaces the exit action; returns the previous one. An empty hook restores
// the default (flush, then _exit).
ExitHook SetExitHook(ExitHook hook);

// Registers something to flush before the process ends (the framework log,
// the outputs). Flushers run in registration order.
void AddExitFlusher(FlushHook flush);

// Registers something that must end before anything is flushed (work
// that still logs or publishes, such as telling peers of the end): waiters
// run in registration order, all of them before the first flusher.
void AddExitWaiter(FlushHook wait);

// Runs the waiters, then the flushers, and flushes standard output (used by the default hook
// and by a normal return from main).
void FlushAll();

}  // namespace velkarin::base
