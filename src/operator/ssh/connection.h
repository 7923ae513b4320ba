#pragma once
// One SSH connection: handshake, authentication, and its session channels
// (an interactive shell or one command), all on the connection's own task.
#include <libssh/libssh.h>

namespace velkarin::operators::ssh {

class SSHServer;

// Serves the accepted session until the client leaves, then frees it.
void ServeConnection(const SSHServer& server, ssh_session session);

}  // namespace velkarin::operators::ssh
