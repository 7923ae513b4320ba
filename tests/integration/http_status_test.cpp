// The HTTP status server of the real agent, read with curl.
#include <gtest/gtest.h>
#include <poll.h>

#include <sstream>

#include "core/commands/daemon_commands.h"
#include "framework/agent_meta.h"
#include "support/operator_agent.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string type, location, body;
};

class HttpStatus : public ::testing::Test {
 protected:
  // The SSH daemon runs too: it registers the daemon's own commands.
  void Start(bool cli_show, const std::string& host = "127.0.0.1") {
    agent_ = StartAgent(dir_, "clock_sync.advanced.http.enable: true\n"
                              "clock_sync.advanced.http.bind_host: \"" + host + "\"\n"
                              "clock_sync.advanced.http.bind_port: " + std::to_string(port_) + "\n"
                              "clock_sync.advanced.http.cli_show_enable: " + (cli_show ? "true" : "false") + "\n"
                              "clock_sync.advanced.cli.enable: true\n"
                              "clock_sync.advanced.cli.bind_port: " + std::to_string(FreePort()) + "\n"
                              "clock_sync.advanced.cli.server_key: " + MakeClientKey(dir_, "host", "ed25519") + "\n");
  }
  Reply Curl(const std::string& target, std::vector<std::string> extra = {}, const std::string& host = "127.0.0.1") {
    std::vector<std::string> args = {"-s", "--path-as-is", "-o", dir_.File("body"), "-w",
                                     "%{http_code}\n%{content_type}\n%{redirect_url}\n"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("-g");
    args.push_back("http://" + host + ":" + std::to_string(port_) + target);
    std::remove(dir_.File("body").c_str());
    const RunResult r = RunToEnd({"/usr/bin/curl", args, dir_.path(), {}, {}});
    const std::vector<std::string> lines = Lines(r.out);
    Reply reply;
    reply.status = lines.empty() ? -1 : std::stoi(lines[0]);
    if (lines.size() > 1) reply.type = lines[1];
    if (lines.size() > 2) reply.location = lines[2];
    reply.body = ReadFile(dir_.File("body"));
    return reply;
  }
  TempDir dir_;
  int port_ = FreePort();
  std::unique_ptr<Process> agent_;
};

TEST_F(HttpStatus, PathsAnswerWithStatusTypeAndBody) {
  Start(true);
  ASSERT_TRUE(WaitForPort(port_, 20s)) << agent_->Stderr();
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const std::string version = core::ShowVersion(framework::kVersion)({}, nullptr);
  // A group without members: the servo's fold starts from the extremes.
  const auto group_answer = [](const std::string& group) {
    return "{\n  \"group\": \"" + group +
           "\",\n  \"sources\": 0,\n  \"min_offset\": 9223372036854775807,\n"
           "  \"max_offset\": -9223372036854775808,\n  \"uptime\": 0,\n  \"error\": \"\"\n}";
  };
  const std::string no_group = group_answer("g1");
  const std::string empty_group = group_answer("");
  struct Case {
    std::string target;
    int status;
    std::string type, location, body;
  };
  const std::vector<Case> cases = {
      {"/status", 200, "text/plain; charset=utf-8", "", "null\n"},
      {"/umt", 200, "text/plain; charset=utf-8", "", "{\n\t\"masters\": null\n}\n"},
      {"/group/offset", 301, "text/html; charset=utf-8", base + "/group/offset/",
       "<a href=\"/group/offset/\">Moved Permanently</a>.\n\n"},
      {"/group/offset/", 200, "application/json", "", empty_group},
      {"/group/offset/g1", 200, "application/json", "", no_group},
      {"/cli/show/version", 200, "text/plain; charset=utf-8", "", version + "\n"},
      {"/cli/show/ptp%20peers", 200, "text/plain; charset=utf-8", "", "Unknown Command\n"},
      {"/cli/show/set/anything", 200, "text/plain; charset=utf-8", "", "Unknown Command\n"},
      {"/cli/set/anything", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
  };
  for (const std::string method : {"GET", "POST", "PUT"}) {
    for (const Case& c : cases) {
      const Reply r = Curl(c.target, {"-X", method, "--data", ""});
      EXPECT_EQ(r.status, c.status) << method << " " << c.target;
      EXPECT_EQ(r.type, c.type) << method << " " << c.target;
      EXPECT_EQ(r.location, c.location) << method << " " << c.target;
      EXPECT_EQ(r.body, c.body) << method << " " << c.target;
    }
  }
}

TEST_F(HttpStatus, ShowPathIsNotFoundWhenDisabled) {
  Start(false);
  ASSERT_TRUE(WaitForPort(port_, 20s)) << agent_->Stderr();
  for (const std::string method : {"GET", "POST", "PUT"}) {
    const Reply r = Curl("/cli/show/version", {"-X", method, "--data", ""});
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, "404 page not found\n") << method;
  }
}

TEST_F(HttpStatus, OversizedAndGarbageRequestsAreRefusedAndTheServerGoesOn) {
  Start(false);
  ASSERT_TRUE(WaitForPort(port_, 20s)) << agent_->Stderr();
  EXPECT_EQ(Curl("/status/" + std::string(20 * 1024, 'a')).status, 414);
  const Reply header = Curl("/status", {"-H", "X-Big: " + std::string(64 * 1024, 'h')});
  EXPECT_GE(header.status, 400);
  EXPECT_LT(header.status, 500);
  dir_.Write("big", std::string(1024 * 1024, 'b'));
  EXPECT_EQ(Curl("/status", {"-X", "POST", "--data-binary", "@" + dir_.File("big")}).status, 413);

  const int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  const std::string answer = SendAndReadToClose(fd, "\x01\x02 not a request line\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer;

  const Reply status = Curl("/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "null\n");
}

TEST_F(HttpStatus, OnlyTheConfiguredAddressIsBound) {
  Start(false);
  ASSERT_TRUE(WaitForPort(port_, 20s)) << agent_->Stderr();
  EXPECT_FALSE(Connects(port_, "127.0.0.2"));
}

TEST_F(HttpStatus, AnIpv6LiteralIsBoundAndNamedInBrackets) {
  Start(false, "::1");
  const Reply r = [&] {
    for (int i = 0; i < 100; ++i) {
      Reply reply = Curl("/status", {}, "[::1]");
      if (reply.status == 200) return reply;
      std::this_thread::sleep_for(100ms);
    }
    return Reply{};
  }();
  EXPECT_EQ(r.status, 200) << agent_->Stderr();
  EXPECT_EQ(r.body, "null\n");
  EXPECT_FALSE(Connects(port_, "127.0.0.1"));

  TempDir other;
  auto second = StartAgent(other, "clock_sync.advanced.http.enable: true\n"
                                  "clock_sync.advanced.http.bind_host: \"::1\"\n"
                                  "clock_sync.advanced.http.bind_port: " + std::to_string(port_) + "\n");
  const std::string line = "Unable to start http server: listen tcp [::1]:" + std::to_string(port_) +
                           ": bind: address already in use";
  EXPECT_TRUE(second->WaitForOutput(line, 20s)) << second->Stderr();
}

// A connection to the agent's loopback port from another address of 127/8
// (all of it is this host's), so one test can be several clients.
int ConnectFromAddress(const std::string& source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in from = Address(0, source.c_str());
  const sockaddr_in to = Address(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True once the agent has closed the connection, waiting at most `limit`.
bool ClosedByTheAgent(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, static_cast<int>(limit.count())) > 0 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The listen backlog of the port, as ss shows it (Send-Q of a listener).
int Backlog(int port) {
  const RunResult r = RunToEnd({"/usr/bin/ss", {"-Hltn", "sport = :" + std::to_string(port)}, {}, {}, {}});
  std::istringstream line(r.out);
  std::string state;
  int queued = 0, backlog = -1;
  line >> state >> queued >> backlog;
  return backlog;
}

// Clients that connect and send nothing, from 25 addresses with eight each
// (the most one address may hold): none of them holds a worker, so a good
// request is answered at once, well before their first-byte wait of 2 s
// would free anything.
TEST_F(HttpStatus, TwoHundredSilentConnectionsDoNotDelayAGoodRequest) {
  Start(false);
  ASSERT_TRUE(WaitForPort(port_, 20s)) << agent_->Stderr();
  EXPECT_GE(Backlog(port_), 128);
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(ConnectFromAddress("127.0.0." + std::to_string(2 + i / 8), port_));
    ASSERT_GE(silent.back(), 0) << i;
  }
  const auto asked = std::chrono::steady_clock::now();
  const Reply r = Curl("/status");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null\n");
  EXPECT_LT(took, 1s) << "answered after " << took / 1ms << " ms";
  // A ninth from an address that holds eight is closed at once.
  const int ninth = ConnectFromAddress("127.0.0.2", port_);
  EXPECT_TRUE(ClosedByTheAgent(ninth, 1s));
  close(ninth);
  for (int fd : silent) close(fd);
}

TEST_F(HttpStatus, ATakenPortIsLoggedAndTheAgentRunsOn) {
  const int fd = HoldPort(port_);
  ASSERT_GE(fd, 0);
  Start(false);
  const std::string line = "Unable to start http server: listen tcp 127.0.0.1:" + std::to_string(port_) +
                           ": bind: address already in use";
  EXPECT_TRUE(agent_->WaitForOutput(line, 20s)) << agent_->Stderr();
  EXPECT_FALSE(agent_->Wait(1s).has_value()) << "the agent ended";
  close(fd);
}

}  // namespace
}  // namespace velkarin::integration
