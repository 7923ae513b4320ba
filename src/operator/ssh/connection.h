#pragma once
// One SSH connection: handshake, authentication, and its session channels
// (an interactive shell or one command), all on the connection's own task.
#include <libssh/libssh.h>

#include "operator/connection_limit.h"

namespace velkarin::operators::ssh {

class SSHServer;

// Serves the accepted session until the client leaves, then frees it. The
// slot is the connection's place among those not logged in, given back at
// login or at the end.
void ServeConnection(const SSHServer& server, ssh_session session, ConnectionLimit::Slot not_logged_in);

}  // namespace velkarin::operators::ssh
