#pragma once
// The HTTP platform's server with the connection handling an agent needs
// when anyone on its network can reach the port: a listen backlog that a
// burst of connections does not fill, at most kPerAddress connections from
// one client address (more are closed at once), and no worker for a
// connection until the first byte of its request has come, within
// kFirstByte (then it is closed). The platform still parses, routes and
// answers each request.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/task_pool.h"
#include "operator/connection_limit.h"
#include "operator/http/connection.h"
#include "operator/http/waiting_room.h"

namespace velkarin::operators::http {

class StatusListener : public httplib::Server {
 public:
  static constexpr int kBacklog = 128;
  static constexpr std::size_t kPerAddress = 8;
  static constexpr std::chrono::milliseconds kFirstByte{2000};
  static constexpr std::chrono::milliseconds kReadTimeout{5000};
  static constexpr std::chrono::milliseconds kWriteTimeout{5000};
  // Each request, once its first byte is in, has a worker until answered.
  static constexpr std::size_t kWorkers = 32;
  static constexpr std::size_t kRequestsPerConnection = 100;

  StatusListener();
  // Closes every connection still open; the accept loop must have ended.
  ~StatusListener() override;

  // bind_to_port (port 0: any free port) with the longer backlog; the port
  // bound, or -1.
  int Bind(const std::string& host, int port);

 private:
  // Runs on the accept loop: takes the client's place and sends the
  // connection to wait for its first byte.
  bool process_and_close_socket(socket_t sock) override;
  // One request on a worker, then back to the waiting room (or closed).
  void Serve(std::shared_ptr<Connection> connection);

  ConnectionLimit per_address_{kPerAddress};  // first: outlives every connection
  WaitingRoom room_;
  base::TaskPool workers_;
};

}  // namespace velkarin::operators::http
