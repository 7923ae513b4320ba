#include "operator/http/status_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace velkarin::operators::http {

namespace {

// The accept loop's hand-off runs at once: it only files the connection.
class OnTheAcceptLoop final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// Ready requests beyond what the workers have taken; past it a connection
// is closed rather than queued without bound.
constexpr std::size_t kQueuedRequests = 256;

}  // namespace

StatusListener::StatusListener()
    : room_(kFirstByte,
            [this](std::shared_ptr<Connection> c) {
              (void)workers_.TryPost([this, c = std::move(c)]() mutable { Serve(std::move(c)); });
            }),
      workers_(kWorkers, kQueuedRequests) {
  new_task_queue = [] { return new OnTheAcceptLoop; };
}

StatusListener::~StatusListener() {
  // The room first, so no new request reaches a worker; a worker's
  // connection then finds the room closed and is closed with it.
  room_.Stop();
  workers_.Stop();
}

int StatusListener::Bind(const std::string& host, int port) {
  const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  // The platform listens with a backlog of 5; listening again only sets
  // the new length.
  if (bound > 0) ::listen(svr_sock_, kBacklog);
  return bound;
}

bool StatusListener::process_and_close_socket(socket_t sock) {
  std::optional<ConnectionLimit::Slot> slot = per_address_.TryTake(PeerAddress(sock));
  if (!slot) {
    ::close(sock);
    return false;
  }
  room_.Wait(std::make_shared<Connection>(sock, std::move(*slot), kRequestsPerConnection));
  return true;
}

void StatusListener::Serve(std::shared_ptr<Connection> c) {
  while (true) {
    ConnectionStream stream(*c, kReadTimeout, kWriteTimeout);
    bool closed = false;
    const bool answered = process_request(stream, c->LastRequest(), closed, nullptr);
    if (!answered || closed || !c->CountRequest()) return;
    // A request sent behind this one is served at once.
    if (!c->Buffered()) return room_.Wait(std::move(c));
  }
}

}  // namespace velkarin::operators::http
