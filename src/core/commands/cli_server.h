#pragma once
// A server of operator lines (the SSH command line, the HTTP status server),
// started by the clock-sync controller on a task of its own.
#include <stop_token>

namespace velkarin::core {

class CLIServer {
 public:
  virtual ~CLIServer() = default;
  // Serves until it fails or done fires; the SSH server's accept loop ends
  // on done, the HTTP server's keeps serving until the process ends.
  virtual void Run(std::stop_token done) = 0;
};

}  // namespace velkarin::core
