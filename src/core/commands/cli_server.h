#pragma once
// A server of operator lines (the SSH command line, the HTTP status server),
// started by the clock-sync controller on a task of its own.
#include <stop_token>

namespace velkarin::core {

class CLIServer {
 public:
  virtual ~CLIServer() = default;
  // Serves until it fails or the process ends; the servers of this agent do
  // not return when done fires.
  virtual void Run(std::stop_token done) = 0;
};

}  // namespace velkarin::core
