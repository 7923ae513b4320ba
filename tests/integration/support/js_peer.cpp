#include "support/js_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

namespace velkarin::integration {

namespace {

constexpr std::chrono::milliseconds kTermBound{5'000};
constexpr std::chrono::milliseconds kPollPause{50};
const std::string kPeerDir = std::string(VELKARIN_SOURCE_DIR) + "/tests/interop";

// The child starts with the default signal mask and dispositions whatever a
// test thread has blocked or ignored, so SIGTERM ends it.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// Starts node with in_fd as its standard input and out_fd as its output.
int SpawnNode(int in_fd, int out_fd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  SpawnAttributes attributes;
  std::string program = "node";
  std::string import_flag = "--import";
  std::string polyfill = kPeerDir + "/polyfill.mjs";
  std::string script = kPeerDir + "/peer.mjs";
  std::array<char*, 5> argv = {program.data(), import_flag.data(), polyfill.data(), script.data(), nullptr};
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes.attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Whether the child ended within the bound; it is still to be reaped.
bool EndsWithin(pid_t pid, std::chrono::milliseconds bound) {
  // glibc's pidfd_open lacks C linkage in its header here.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, static_cast<int>(bound.count()));
  } while (rc < 0 && errno == EINTR);
  close(fd);
  return rc == 1;
}

// A write to a peer that has died fails with EPIPE instead of ending the
// test process; a SIGPIPE raised meanwhile is taken before the mask goes.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
};

}  // namespace

JsPeer::JsPeer() {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    start_error_ = fmt::format("cannot make a pipe: {}", std::strerror(errno));
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    start_error_ = fmt::format("cannot make a pipe: {}", std::strerror(errno));
    close(in[0]);
    close(in[1]);
    return;
  }
  const int rc = SpawnNode(in[0], out[1], pid_);
  close(in[0]);
  close(out[1]);
  to_peer_ = in[1];
  from_peer_ = out[0];
  if (rc != 0) {
    start_error_ = fmt::format("cannot start node: {}", std::strerror(rc));
    pid_ = -1;
    peer_gone_ = true;
    return;
  }
  reader_ = std::thread([this] { ReadLines(); });
}

JsPeer::~JsPeer() { End(); }

void JsPeer::End() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!EndsWithin(pid_, kTermBound)) {
      std::fprintf(stderr, "js peer %d did not end on SIGTERM; killing it\n", static_cast<int>(pid_));
      kill(pid_, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The peer's end closed its output, so the reader has seen the end.
  if (reader_.joinable()) reader_.join();
  if (to_peer_ >= 0) close(to_peer_);
  if (from_peer_ >= 0) close(from_peer_);
}

void JsPeer::ReadLines() {
  std::string pending;
  std::array<char, 64 * 1024> buffer;
  while (true) {
    const ssize_t n = read(from_peer_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      TakeLine(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  std::lock_guard lock(mu_);
  peer_gone_ = true;
  changed_.notify_all();
}

void JsPeer::TakeLine(const std::string& line) {
  nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object()) {
    std::fprintf(stderr, "js peer wrote a line that is no JSON object: %s\n", line.c_str());
    return;
  }
  std::lock_guard lock(mu_);
  if (message.contains("event")) {
    events_.push_back(std::move(message));
  } else if (message.contains("id") && message["id"].is_number_integer()) {
    const auto id = message["id"].get<std::int64_t>();
    answers_[id] = std::move(message);
  } else {
    std::fprintf(stderr, "js peer answered no command: %s\n", line.c_str());
  }
  changed_.notify_all();
}

base::Status JsPeer::WriteLine(const std::string& line) {
  std::lock_guard lock(write_mu_);
  SigpipeBlocked blocked;
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = write(to_peer_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return base::MakeError("the js peer has ended (its standard error is above)");
    if (n < 0) return base::MakeError(fmt::format("cannot write to the js peer: {}", std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Result<nlohmann::json> JsPeer::Call(const std::string& name, nlohmann::json args,
                                          std::chrono::milliseconds timeout) {
  if (!start_error_.empty()) return base::MakeError(start_error_);
  if (!args.is_object()) return base::MakeError("the arguments of " + name + " are no JSON object");
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
  }
  args["cmd"] = name;
  args["id"] = id;
  if (auto written = WriteLine(args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
      !written.ok()) {
    return base::MakeError(written.error());
  }
  std::unique_lock lock(mu_);
  const bool answered = changed_.wait_for(lock, timeout, [&] { return answers_.contains(id) || peer_gone_; });
  const auto found = answers_.find(id);
  if (found == answers_.end()) {
    if (!answered) return base::MakeError(fmt::format("no answer to {} within {} ms", name, timeout.count()));
    return base::MakeError("the js peer ended before it answered " + name + " (its standard error is above)");
  }
  nlohmann::json answer = std::move(found->second);
  answers_.erase(found);
  if (answer.value("ok", false) != true) {
    return base::MakeError(name + ": " + answer.value("error", std::string("failed without a reason")));
  }
  return answer;
}

base::Result<nlohmann::json> JsPeer::CallUntil(const std::string& name, const nlohmann::json& args,
                                               const std::function<bool(const nlohmann::json&)>& done,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto answer = Call(name, args, std::max(left, std::chrono::milliseconds(1)));
    if (!answer.ok() || done(*answer)) return answer;
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::MakeError(fmt::format("{} did not give the awaited answer within {} ms; last: {}", name,
                                         timeout.count(), answer->dump()));
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

std::optional<nlohmann::json> JsPeer::WaitForEvent(const std::function<bool(const nlohmann::json&)>& match,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<nlohmann::json> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& event : events_) {
      if (match(event)) {
        found = event;
        return true;
      }
    }
    return peer_gone_;
  });
  return found;
}

std::vector<nlohmann::json> JsPeer::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace velkarin::integration
