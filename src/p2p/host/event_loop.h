#pragma once
// One thread waiting on many descriptors at once (epoll, level-triggered)
// and calling the handler of each descriptor that is ready: the I/O of
// every connection of a host, so that no connection or stream needs a
// thread of its own. Handlers run on the loop's thread one at a time and
// must not block.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.h"

namespace velkarin::p2p {

class EventLoop {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // The descriptor is readable, or has hung up or failed (a read then
    // tells which).
    virtual void OnReadable() = 0;
    virtual void OnWritable() {}
  };
  using Token = std::uint64_t;

  static base::Result<std::unique_ptr<EventLoop>> Start();
  // Stop().
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches fd, for nothing until Watch says what. The loop holds the
  // handler until Remove, and while it calls it.
  base::Result<Token> Add(int fd, std::shared_ptr<Handler> handler);
  // What to wait for from now on; from any thread.
  void Watch(Token token, bool readable, bool writable);
  // Stops watching and lets go of the handler. A call the loop's thread
  // has already begun may still run, so a handler looks at its own state
  // first. The descriptor stays open: its owner closes it.
  void Remove(Token token);
  // Ends the loop and joins its thread; the handlers are let go.
  // Idempotent; never call it from a handler.
  void Stop();

 private:
  struct Entry {
    int fd;
    std::shared_ptr<Handler> handler;
  };
  EventLoop(int epoll_fd, int wake_fd);
  void Run();
  std::shared_ptr<Handler> Find(Token token);

  const int epoll_fd_;
  const int wake_fd_;
  std::mutex mu_;
  Token next_ = 1;  // 0 is the wake-up descriptor's
  std::map<Token, Entry> entries_;
  std::mutex stop_mu_;
  std::thread thread_;
};

}  // namespace velkarin::p2p
