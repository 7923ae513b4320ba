#pragma once
// The peer identities of the process: loaded once from the file named by
// config.peerids, changed only by saving an identity, which rewrites the
// whole file. File errors are printed on standard output and never stop the
// agent; the identities in memory go on.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/identities/identities_file.h"
#include "core/identities/identity.h"

namespace velkarin::core {

inline constexpr std::string_view kIdentityNotFound = "peer identify not found";

class PeerIdentities {
 public:
  using PrintLine = std::function<void(std::string_view)>;

  // Loads `path` now (nothing is read when it is empty). Every read and
  // write of the identities and the file happens under `lock`.
  PeerIdentities(std::string path, std::mutex& lock, PrintLine print);

  // A copy of the identity filed under id, or the error "peer identify not
  // found" (the caller's identity is then the empty one).
  base::Result<Identity> LoadIdentity(std::string_view id) const;

  // Files a copy under identity.ID, replacing that id's identity, and
  // rewrites the file when there is one. The replacement file is written
  // beside the old one and renamed over it, so a crash leaves either
  // complete file behind. The result says whether the file was written
  // (the identity is filed in memory either way), so an operator's edit
  // can tell that it was lost from the file.
  base::Status SaveIdentity(const Identity& identity);

 private:
  void Load();
  base::Status WriteFile();

  std::string path_;
  std::mutex& lock_;
  PrintLine print_;
  IdentityMap identities_;
};

// The process's identities, made on first use from config.peerids and
// guarded by the configuration lock.
PeerIdentities& GetPeerIdentities();

// LoadIdentity of the process's identities.
base::Result<Identity> LoadIdentity(std::string_view id);

}  // namespace velkarin::core
