#pragma once
// One client connection of the status server: its socket, its place under
// its client address, the bytes read ahead of the request being parsed, and
// how many more requests it may carry. The HTTP platform parses and answers
// each request through ConnectionStream.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "operator/connection_limit.h"

namespace velkarin::operators::http {

class Connection {
 public:
  Connection(int fd, ConnectionLimit::Slot slot, std::size_t requests);
  ~Connection();  // closes the socket and gives the place back
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // Bytes read from the socket that no request has taken yet.
  bool Buffered() const { return begin_ < end_; }
  // Reads what the socket has into the empty buffer: the count, 0 at the
  // end of the stream, -1 on an error.
  long Fill();
  std::size_t Take(char* out, std::size_t size);

  // Counts one request; false when it is the last this connection carries.
  bool CountRequest() { return --requests_left_ > 0; }
  bool LastRequest() const { return requests_left_ == 1; }

 private:
  int fd_;
  ConnectionLimit::Slot slot_;
  std::size_t requests_left_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The platform's view of a connection for one request: reads come from the
// connection's buffer first, and each wait for the socket is bounded.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, std::chrono::milliseconds read_timeout,
                   std::chrono::milliseconds write_timeout)
      : c_(connection), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return c_.fd(); }

 private:
  Connection& c_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
};

// The client's address as text, without the port ("127.0.0.1", "::1");
// empty when the socket has no peer.
std::string PeerAddress(int fd);

}  // namespace velkarin::operators::http
