#pragma once
// Standard output carries whole lines only: every writer goes through this
// one lock so lines from different tasks never interleave.
#include <mutex>
#include <string_view>

namespace velkarin::base {

// The lock held while writing to standard output.
std::mutex& StdoutMutex();

// Writes the text followed by a line end as one write, under the lock.
void PrintLine(std::string_view line);

}  // namespace velkarin::base
