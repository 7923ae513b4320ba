#pragma once
// The SSH server's host key: loaded from its file (PKCS#1, PKCS#8 or
// OpenSSH form), or made afresh as a 4096-bit RSA key in PEM-encoded PKCS#1
// form. A file that exists is never written over: a key the server cannot
// read or parse is replaced for this run only, in memory.
#include <libssh/libssh.h>

#include <string>

#include "base/result.h"
#include "core/logging/logger.h"

namespace velkarin::operators::ssh {

// A new RSA key of 4096 bits, validated, as a PEM "RSA PRIVATE KEY" block.
base::Result<std::string> GenerateRsaPem();

// The host key for the path (empty: a new key, not saved). Logs as it goes;
// a key that cannot be made ends the process through Critical.
ssh_key ConfigureServerKey(const std::string& path, const core::Logger& logger);

}  // namespace velkarin::operators::ssh
