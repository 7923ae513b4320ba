#include "operator/ssh/ssh_server.h"

#include <fmt/format.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/go_format.h"
#include "core/commands/daemon_commands.h"
#include "core/config/holders.h"
#include "operator/listen_address.h"
#include "operator/ssh/authorised_keys.h"
#include "operator/ssh/connection.h"
#include "operator/ssh/host_key.h"

namespace velkarin::operators::ssh {
namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> Digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// Equal texts, compared without an early exit: digests of equal length,
// compared in constant time, so the time taken tells nothing of the secret.
bool SameText(std::string_view a, std::string_view b) {
  const auto da = Digest(a);
  const auto db = Digest(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace

SSHServer::SSHServer(core::CliConfig settings, const core::CommandRegistry& registry, const core::Config& startup,
                     std::string version)
    : settings_(std::move(settings)), registry_(registry), startup_(startup), version_(std::move(version)) {}

SSHServer::~SSHServer() {
  {
    // A shut socket fails the connection's next read or write at once.
    std::unique_lock lock(live_mu_);
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    live_done_.wait(lock, [this] { return live_.empty(); });
  }
  ssh_key_free(host_key_);
}

void SSHServer::loadAuthorisedKeys() {
  if (settings_.authorised_keys.empty()) return;
  errno = 0;
  std::ifstream in(settings_.authorised_keys, std::ios::binary);
  if (!in) {
    logger_.Error(fmt::format("failed to load authorised_keys: open {}: {}", settings_.authorised_keys,
                              SystemErrorText(errno != 0 ? errno : ENOENT)));
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  AuthorisedKeys loaded = ParseAuthorisedKeys(text.str());
  for (const auto& [level, line] : loaded.log) {
    if (level == core::LogLevel::kInfo) {
      logger_.Info(line);
    } else {
      logger_.Error(line);
    }
  }
  authorisedKeysMap_ = std::move(loaded.keys);
}

void SSHServer::createSSHConfig() {
  password_hook_ = [this](std::string_view user, std::string_view password) -> base::Status {
    // Both fields are compared whatever the first gives.
    const bool configured = !settings_.username.empty() && !settings_.password.empty();
    const bool user_matches = SameText(user, settings_.username);
    const bool password_matches = SameText(password, settings_.password);
    if (configured & user_matches & password_matches) return {};
    return base::MakeError(fmt::format("password rejected for {}", base::QuoteGo(user)));
  };
  public_key_hook_ = [this](std::string_view user, ssh_key key) -> base::Status {
    const std::optional<std::string> wire = WireText(key);
    if (wire && authorisedKeysMap_.contains(*wire)) return {};
    return base::MakeError(fmt::format("unknown public key for {}", base::QuoteGo(user)));
  };
}

void SSHServer::configureServerKeys() { host_key_ = ConfigureServerKey(settings_.server_key, logger_); }

base::Status SSHServer::CheckPassword(std::string_view user, std::string_view password) const {
  return password_hook_(user, password);
}

base::Status SSHServer::CheckPublicKey(std::string_view user, ssh_key key) const {
  return public_key_hook_(user, key);
}

namespace {

// An eventfd that becomes readable when done fires, so the accept loop's
// poll ends with it.
class StopWake {
 public:
  explicit StopWake(std::stop_token done)
      : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), on_stop_(std::move(done), [this] {
          const std::uint64_t one = 1;
          (void)!::write(fd_, &one, sizeof one);
        }) {}
  ~StopWake() { ::close(fd_); }
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
  std::stop_callback<std::function<void()>> on_stop_;  // after fd_: may fire at once
};

std::string PeerText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "";
  std::uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    port = ntohs(v6.sin6_port);
  }
  return JoinHostPort(host, port);
}

// Errors of accept that say nothing about the listener: the next one may
// well succeed.
bool Passing(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED; }

}  // namespace

void SSHServer::Run(std::stop_token done) {
  ssh_bind bind = ssh_bind_new();
  const std::string host = settings_.bind_host.empty() ? "::" : settings_.bind_host;
  const unsigned port = settings_.bind_port;
  const int no = 0;
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, host.c_str());
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &port);
  // The listener takes the key over.
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, std::exchange(host_key_, nullptr));
  if (ssh_bind_listen(bind) != SSH_OK) {
    logger_.Error(fmt::format("failed to listen for connection: {}", ssh_get_error(bind)));
    ssh_bind_free(bind);
    return;
  }
  // Accepted here rather than by libssh, so the loop can wait for done as
  // well and knows each client's address before anything is read from it.
  const int listener = ssh_bind_get_fd(bind);
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  const StopWake wake(done);
  while (!done.stop_requested()) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if ((fds[1].revents & POLLIN) != 0) break;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(bind, fd, PeerText(peer));
    } else if (!Passing(errno)) {
      logger_.Error(fmt::format("failed to accept incoming connection: {}", SystemErrorText(errno)));
      // Out of descriptors or memory: give the system a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ssh_bind_free(bind);
}

void SSHServer::Admit(ssh_bind bind, int fd, const std::string& peer) {
  std::optional<ConnectionLimit::Slot> slot = not_logged_in_.TryTake("");
  if (!slot) {
    ::close(fd);
    logger_.Error(fmt::format("failed to accept incoming connection: {}: {} connections have not logged in yet",
                              peer, kMaxNotLoggedIn));
    return;
  }
  ssh_session session = ssh_new();
  if (session == nullptr || ssh_bind_accept_fd(bind, session, fd) != SSH_OK) {
    logger_.Error(fmt::format("failed to accept incoming connection: {}", ssh_get_error(bind)));
    // The session owns the socket once libssh has taken it.
    if (session == nullptr || ssh_get_fd(session) != fd) ::close(fd);
    ssh_free(session);
    return;
  }
  const int handle = ::dup(fd);
  if (handle >= 0) {
    std::lock_guard lock(live_mu_);
    live_.insert(handle);
  }
  std::thread([this, session, handle, slot = std::move(*slot)]() mutable {
    ServeConnection(*this, session, std::move(slot));
    if (handle < 0) return;
    std::lock_guard lock(live_mu_);
    live_.erase(handle);
    ::close(handle);
    live_done_.notify_all();
  }).detach();
}

std::unique_ptr<SSHServer> NewSSHServer(core::CliConfig settings, const core::CommandRegistry& registry,
                                        const core::Config& startup, std::string version) {
  ssh_init();
  auto server = std::unique_ptr<SSHServer>(new SSHServer(std::move(settings), registry, startup, std::move(version)));
  server->loadAuthorisedKeys();
  server->createSSHConfig();
  server->configureServerKeys();
  return server;
}

core::CLIServer& GetSSHServerInstance() {
  static SSHServer* server = [] {
    const std::string version = core::GetAgentRecord().version;
    core::RegisterDaemonCommands(core::GetCommandRegistry(), version);
    return NewSSHServer(core::AppConfig().clock_sync.advanced.cli, core::GetCommandRegistry(), core::StartupConfig(),
                        version)
        .release();
  }();
  return *server;
}

}  // namespace velkarin::operators::ssh
