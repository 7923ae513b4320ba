#pragma once
// Keeps a fuzz target's log lines out of the run: below error they are not
// written, and none is mirrored into the event queue. Each line would
// otherwise cost a write and leave an event behind, and libFuzzer takes an
// input whose allocations outlive it for a leak and checks the whole heap
// after it.
#include "core/logging/logger.h"
#include "framework/log.h"

namespace velkarin::fuzz {

inline void QuietLog() {
  static const bool done = [] {
    framework::LogSettings settings;
    settings.level = "error";
    settings.to_stderr = false;
    settings.to_files = false;
    framework::ConfigureLog(settings);
    core::SetLogMirror(nullptr);
    return true;
  }();
  (void)done;
}

}  // namespace velkarin::fuzz
