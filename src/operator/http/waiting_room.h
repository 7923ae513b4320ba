#pragma once
// Where the status server's connections wait for the first byte of their
// next request, all on one task, so that a client that connects and sends
// nothing holds no worker. A connection leaves when a byte (or the end of
// its stream) arrives, handed to `ready`, or when its wait is over, and is
// then closed.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "operator/http/connection.h"

namespace velkarin::operators::http {

class WaitingRoom {
 public:
  using Ready = std::function<void(std::shared_ptr<Connection>)>;

  // `ready` runs on the room's task and must not block.
  WaitingRoom(std::chrono::milliseconds wait, Ready ready);
  ~WaitingRoom();
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  // The connection waits from now on; after Stop it is closed at once.
  void Wait(std::shared_ptr<Connection> connection);
  // Ends the task and closes every connection still waiting. Idempotent.
  void Stop();

 private:
  struct Waiting {
    std::shared_ptr<Connection> connection;
    std::chrono::steady_clock::time_point deadline;
  };
  void Run(std::stop_token stop);
  // Hands on the ready connections, closes the expired ones and returns how
  // long the nearest deadline is away (-1: none).
  int Sweep(std::vector<Waiting>& waiting, const std::vector<short>& events);

  const std::chrono::milliseconds wait_;
  const Ready ready_;
  const int wake_;  // eventfd: a new connection or Stop
  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> arriving_;
  bool stopped_ = false;
  std::jthread task_;  // last: starts once everything above is set
};

}  // namespace velkarin::operators::http
