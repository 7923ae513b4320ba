#include "operator/ssh/ssh_server.h"

#include <fmt/format.h>
#include <libssh/server.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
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

SSHServer::~SSHServer() { ssh_key_free(host_key_); }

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

void SSHServer::Run(std::stop_token /*done*/) {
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
  while (true) {
    ssh_session session = ssh_new();
    if (session == nullptr || ssh_bind_accept(bind, session) != SSH_OK) {
      logger_.Error(fmt::format("failed to accept incoming connection: {}", ssh_get_error(bind)));
      ssh_free(session);
      // Out of descriptors or memory: give the system a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::thread([this, session] { ServeConnection(*this, session); }).detach();
  }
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
