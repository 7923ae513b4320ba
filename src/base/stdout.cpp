/*
 * Builds the complete line before taking the lock, which then covers only the write and the flush.
 */
#include "base/stdout.h"

#include <cstdio>
#include <string>

namespace velkarin::base {

std::mutex& StdoutMutex() {
  // Never deleted, so static destructors can still print at exit.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

void PrintLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::lock_guard lock(StdoutMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velkarin::base
