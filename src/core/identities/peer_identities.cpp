/*
 * Keeps a map of identities in memory with a file behind it, both under a lock handed in from
 * outside. Construction reads the file once; later lookups use the map alone, while a save changes
 * the map and then writes all of it out. The free functions and Identity::SaveIdentity share one
 * process-wide instance.
 */
#include "core/identities/peer_identities.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/stdout.h"
#include "core/config/holders.h"

namespace velkarin::core {

namespace {

constexpr unsigned kFileMode = 0644;

bool ReadWholeFile(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; what was gathered so far stays
    // valid.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;  // a directory, or an I/O error
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

PeerIdentities::PeerIdentities(std::string path, std::mutex& lock, PrintLine print)
    : path_(std::move(path)), lock_(lock), print_(std::move(print)) {
  // The mutex is not recursive, so no caller may hold it here, nor when calling GetPeerIdentities
  // for the first time.
  std::lock_guard guard(lock_);
  Load();
}

// Expects lock_ to be held. After either failure the map stays empty and the object remains
// usable.
void PeerIdentities::Load() {
  if (path_.empty()) return;
  std::string content;
  if (!ReadWholeFile(path_, content)) {
    print_(fmt::format("unable to load peer info config from {}", path_));
    return;
  }
  auto decoded = DecodePeerIdentities(content);
  if (!decoded) {
    print_(fmt::format("unable to unmarshall peer info config: {}", decoded.error()));
    return;
  }
  identities_ = std::move(*decoded);
}

base::Result<Identity> PeerIdentities::LoadIdentity(std::string_view id) const {
  std::lock_guard guard(lock_);
  const auto it = identities_.find(std::string(id));
  if (it == identities_.end()) return base::MakeError(std::string(kIdentityNotFound));
  return it->second.DeepCopy();
}

base::Status PeerIdentities::SaveIdentity(const Identity& identity) {
  std::lock_guard guard(lock_);
  identities_.insert_or_assign(identity.ID, identity.DeepCopy());
  if (path_.empty()) return {};
  // Still under the lock, so files are written in the order of the saves.
  return WriteFile();
}

base::Status PeerIdentities::WriteFile() {
  // Encoding finishes before the disk is touched: a value that cannot be encoded leaves the old
  // file in place.
  const auto content = EncodePeerIdentities(identities_);
  if (!content) {
    print_("unable to marshall config");
    return base::MakeError("unable to marshall config");
  }
  if (auto written = base::WriteFileAtomically(path_, *content, kFileMode); !written) {
    print_(fmt::format("unable to save config to {}", path_));
    return base::MakeError(written.error());
  }
  return {};
}

PeerIdentities& GetPeerIdentities() {
  // Never destroyed: tasks may save identities until the process ends.
  static PeerIdentities* identities = new PeerIdentities(AppConfig().config.peerids, ConfigLock(),
                                                         [](std::string_view line) { base::PrintLine(line); });
  return *identities;
}

base::Result<Identity> LoadIdentity(std::string_view id) { return GetPeerIdentities().LoadIdentity(id); }

base::Status Identity::SaveIdentity() const { return GetPeerIdentities().SaveIdentity(*this); }

}  // namespace velkarin::core
