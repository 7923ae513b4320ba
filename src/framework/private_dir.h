#pragma once
// The folders that hold the agent's records, secrets and logs (path.data,
// path.logs, the event folder): each one made here is 0700 whatever the
// umask, so what lands in them is not for other users.
#include <string>

#include "base/result.h"

namespace velkarin::framework {

// Makes the directory and any missing parent, each 0700. Directories that
// exist already keep their mode: they are the operator's.
base::Status CreatePrivateDirectories(const std::string& dir);

}  // namespace velkarin::framework
