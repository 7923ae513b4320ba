#pragma once
// The SSH command-line daemon: operators log in with a listed public key or
// the configured user name and password, and get an interactive shell or run
// one command per connection.
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/commands/cli_server.h"
#include "core/commands/command_registry.h"
#include "core/config/config.h"
#include "core/logging/logger.h"
#include "operator/connection_limit.h"

namespace velkarin::operators::ssh {

class SSHServer : public core::CLIServer {
 public:
  // Use NewSSHServer, which also loads the settings.
  SSHServer(core::CliConfig settings, const core::CommandRegistry& registry, const core::Config& startup,
            std::string version);
  ~SSHServer() override;
  SSHServer(const SSHServer&) = delete;
  SSHServer& operator=(const SSHServer&) = delete;

  // At most this many connections at once that have not logged in yet;
  // one more is closed as it is accepted, with one log line.
  static constexpr std::size_t kMaxNotLoggedIn = 16;

  // Listens on bind_host:bind_port and serves every connection on a task of
  // its own. The accept loop ends when done fires (the sessions already
  // open go on) and at once when it cannot listen.
  void Run(std::stop_token done) override;

  // The two authentication hooks; the error says why a login is refused.
  base::Status CheckPassword(std::string_view user, std::string_view password) const;
  base::Status CheckPublicKey(std::string_view user, ssh_key key) const;

  const core::CommandRegistry& registry() const { return registry_; }
  const core::Config& startup() const { return startup_; }
  const std::string& version() const { return version_; }
  const core::Logger& logger() const { return logger_; }

 private:
  friend std::unique_ptr<SSHServer> NewSSHServer(core::CliConfig, const core::CommandRegistry&, const core::Config&,
                                                 std::string);
  void loadAuthorisedKeys();
  void createSSHConfig();
  void configureServerKeys();
  // Takes the accepted socket on, or closes it when too many have not
  // logged in.
  void Admit(ssh_bind bind, int fd, const std::string& peer);

  core::CliConfig settings_;
  const core::CommandRegistry& registry_;
  const core::Config& startup_;
  std::string version_;
  core::Logger logger_{"CLI/SSHServer"};
  std::set<std::string> authorisedKeysMap_;
  std::function<base::Status(std::string_view, std::string_view)> password_hook_;
  std::function<base::Status(std::string_view, ssh_key)> public_key_hook_;
  ssh_key host_key_ = nullptr;  // handed to the listener by Run
  ConnectionLimit not_logged_in_{kMaxNotLoggedIn};
  // The connections being served, each by a duplicate of its socket that
  // the server's end shuts, so that none outlives the server.
  std::mutex live_mu_;
  std::condition_variable live_done_;
  std::set<int> live_;
};

// Makes the server and loads its settings: the authorised keys, the
// authentication hooks, then the host key.
std::unique_ptr<SSHServer> NewSSHServer(core::CliConfig settings, const core::CommandRegistry& registry,
                                        const core::Config& startup, std::string version);

// The agent's server, made once: the daemon's own commands are registered
// first, then the server is made on the agent's configuration.
core::CLIServer& GetSSHServerInstance();

}  // namespace velkarin::operators::ssh
