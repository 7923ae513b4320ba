// The status server's connection handling on loopback sockets: clients that
// connect and send nothing hold no worker and are closed after the first
// byte's wait, one address holds at most its share of connections, and
// requests on one connection are all answered.
#include "operator/http/status_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velkarin::operators::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection to the loopback port from the given source address (any
// address of 127/8 is this host's).
int ConnectFromSource(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the server has closed the connection (end of stream or reset),
// waiting at most `limit`.
bool ServerClosed(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Everything the server sends until `enough` of "pong" bodies have come or
// the connection ends.
std::string ReadAnswers(int fd, int enough) {
  std::string got;
  char buf[1024];
  while (true) {
    std::size_t pongs = 0;
    for (std::size_t at = got.find("pong"); at != std::string::npos; at = got.find("pong", at + 1)) ++pongs;
    if (static_cast<int>(pongs) >= enough) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return got;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

const std::string kPing = "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n";

class StatusListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    port_ = server_.Bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    accept_loop_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    accept_loop_.join();
    for (int fd : open_) ::close(fd);
  }
  int Open(const char* source) {
    const int fd = ConnectFromSource(source, port_);
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  std::string Ping(const char* source, int count = 1) {
    const int fd = Open(source);
    std::string requests;
    for (int i = 0; i < count; ++i) requests += kPing;
    (void)!::write(fd, requests.data(), requests.size());
    return ReadAnswers(fd, count);
  }

  StatusListener server_;
  int port_ = -1;
  std::thread accept_loop_;
  std::vector<int> open_;
};

TEST_F(StatusListenerTest, SilentClientsHoldNoWorkerWhileARequestIsAnswered) {
  // More silent connections than there are workers, from five addresses.
  const int silent = static_cast<int>(StatusListener::kWorkers) + 8;
  std::vector<int> idle;
  for (int i = 0; i < silent; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i / StatusListener::kPerAddress);
    idle.push_back(Open(source.c_str()));
    ASSERT_GE(idle.back(), 0) << i;
  }
  const auto asked = Clock::now();
  EXPECT_NE(Ping("127.0.0.1").find("pong"), std::string::npos);
  // Answered while every silent connection is still waiting: the request
  // did not queue behind them.
  const auto answered = Clock::now() - asked;
  for (int fd : idle) EXPECT_FALSE(ServerClosed(fd, 0ms)) << "closed after " << (answered / 1ms) << " ms";
}

TEST_F(StatusListenerTest, OneAddressHoldsAtMostItsShare) {
  std::vector<int> idle;
  for (std::size_t i = 0; i < StatusListener::kPerAddress; ++i) idle.push_back(Open("127.0.0.2"));
  const int over = Open("127.0.0.2");
  ASSERT_GE(over, 0);
  EXPECT_TRUE(ServerClosed(over, 1000ms)) << "one past the share is closed at once";
  for (int fd : idle) EXPECT_FALSE(ServerClosed(fd, 0ms)) << "the others wait on";
  EXPECT_NE(Ping("127.0.0.3").find("pong"), std::string::npos) << "another address is served";
  // A place comes free when its connection ends.
  ::shutdown(idle.front(), SHUT_RDWR);
  std::string answer;
  for (auto deadline = Clock::now() + 1500ms; Clock::now() < deadline && answer.find("pong") == std::string::npos;) {
    answer = Ping("127.0.0.2");
  }
  EXPECT_NE(answer.find("pong"), std::string::npos);
}

TEST_F(StatusListenerTest, AClientThatSendsNothingIsClosedAfterTheFirstByteWait) {
  // A new connection and a kept-alive one after its answer wait alike.
  const int fresh = Open("127.0.0.2");
  const int kept = Open("127.0.0.3");
  (void)!::write(kept, kPing.data(), kPing.size());
  ASSERT_NE(ReadAnswers(kept, 1).find("pong"), std::string::npos);
  const auto start = Clock::now();
  const auto limit = StatusListener::kFirstByte + 1500ms;
  for (int fd : {fresh, kept}) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - start));
    ASSERT_TRUE(ServerClosed(fd, std::max(left, 0ms)));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, StatusListener::kFirstByte - 100ms) << (waited / 1ms) << " ms";
  }
}

TEST_F(StatusListenerTest, EveryRequestOnAConnectionIsAnswered) {
  // Sent in one write: the second request is read ahead with the first.
  const std::string answers = Ping("127.0.0.1", 3);
  std::size_t pongs = 0;
  for (std::size_t at = answers.find("pong"); at != std::string::npos; at = answers.find("pong", at + 1)) ++pongs;
  EXPECT_EQ(pongs, 3u) << answers;
  // One request after another on the same connection.
  const int fd = Open("127.0.0.1");
  for (int i = 0; i < 3; ++i) {
    (void)!::write(fd, kPing.data(), kPing.size());
    EXPECT_NE(ReadAnswers(fd, 1).find("pong"), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace velkarin::operators::http
