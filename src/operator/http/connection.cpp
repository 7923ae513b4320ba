#include "operator/http/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velkarin::operators::http {

namespace {

constexpr std::size_t kReadAhead = 4096;

bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

using NameOfSocket = int (*)(int, sockaddr*, socklen_t*);

void NumericName(int fd, NameOfSocket name_of, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (name_of(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(service);
}

}  // namespace

Connection::Connection(int fd, ConnectionLimit::Slot slot, std::size_t requests)
    : fd_(fd), slot_(std::move(slot)), requests_left_(requests), buffer_(kReadAhead) {}

Connection::~Connection() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

long Connection::Fill() {
  begin_ = end_ = 0;
  ssize_t n;
  do {
    n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) end_ = static_cast<std::size_t>(n);
  return n;
}

std::size_t Connection::Take(char* out, std::size_t size) {
  const std::size_t n = std::min(size, end_ - begin_);
  std::memcpy(out, buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

bool ConnectionStream::is_readable() const { return c_.Buffered() || WaitFor(c_.fd(), POLLIN, read_timeout_); }

bool ConnectionStream::is_writable() const { return WaitFor(c_.fd(), POLLOUT, write_timeout_); }

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (!c_.Buffered()) {
    if (!WaitFor(c_.fd(), POLLIN, read_timeout_)) return -1;
    if (const long n = c_.Fill(); n <= 0) return n;
  }
  return static_cast<ssize_t>(c_.Take(ptr, size));
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  ssize_t n;
  do {
    n = ::send(c_.fd(), ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  NumericName(c_.fd(), ::getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  NumericName(c_.fd(), ::getsockname, ip, port);
}

std::string PeerAddress(int fd) {
  std::string ip;
  int port = 0;
  NumericName(fd, ::getpeername, ip, port);
  return ip;
}

}  // namespace velkarin::operators::http
