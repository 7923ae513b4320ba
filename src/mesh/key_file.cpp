/*
 * Supplies the node's private key from a file, or makes one. GetPrivateKey treats the outcomes of
 * ReadKeyFile differently: bytes that decode to a supported key are used, an absent file or other
 * content leads to a new key that SaveKey stores, and a failed read leads to a new key that is not
 * stored. A failure to store is only logged, and the key is still returned.
 */
#include "mesh/key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <variant>

#include <fmt/format.h>

namespace velkarin::mesh {

namespace {

// Kept apart from ReadFailure because a missing file may be created, while one that could not be
// read must stay untouched.
struct Absent {};
struct ReadFailure {
  std::string error;
};
using FileContent = std::variant<p2p::Bytes, Absent, ReadFailure>;

std::string ErrnoText(int error) { return std::strerror(error); }

FileContent ReadKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Absent{};
    return ReadFailure{ErrnoText(errno)};
  }
  p2p::Bytes content;
  std::uint8_t chunk[4096];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      const int error = errno;
      ::close(fd);
      return ReadFailure{ErrnoText(error)};
    }
    // Zero means the end of the file, so an empty file gives empty content, not Absent.
    if (n == 0) break;
    content.insert(content.end(), chunk, chunk + n);
  }
  ::close(fd);
  return content;
}

// Only the key types this node can sign with count as its key.
std::optional<p2p::PrivateKey> DecodeNodeKey(const p2p::Bytes& content) {
  auto key = p2p::PrivateKey::Decode(content);
  if (!key.ok()) return std::nullopt;
  if (key->type() != p2p::KeyType::kSecp256k1 && key->type() != p2p::KeyType::kEd25519) return std::nullopt;
  return std::move(*key);
}

base::Status WriteAll(int fd, const p2p::Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::MakeError(ErrnoText(errno));
    // A write may take only part of the bytes: if 20 of 36 are taken, the next round starts at
    // offset 20 with 16 left.
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename; otherwise a crash could leave the path naming a file whose bytes
  // never reached the disk.
  if (::fsync(fd) != 0) return base::MakeError(ErrnoText(errno));
  return {};
}

// Writes through a temporary file in the same folder so that the path
// holds either the old content or the whole new key, even after a crash.
base::Status ReplaceFile(const std::string& path, const p2p::Bytes& bytes) {
  std::string temp = path + ".XXXXXX";
  // Replaces the six X characters in temp itself, so the rename and unlink below use the name
  // really created.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::MakeError(ErrnoText(errno));
  auto written = WriteAll(fd, bytes);
  // The descriptor is closed in either case, but a close error does not replace an earlier write
  // error.
  if (::close(fd) != 0 && written.ok()) written = base::MakeError(ErrnoText(errno));
  if (written.ok() && ::rename(temp.c_str(), path.c_str()) != 0) written = base::MakeError(ErrnoText(errno));
  if (!written.ok()) ::unlink(temp.c_str());
  return written;
}

base::Result<p2p::PrivateKey> NewKey(const core::Logger& logger) {
  logger.Info("Generating new tessarin private key");
  return p2p::PrivateKey::Generate(p2p::KeyType::kSecp256k1);
}

void SaveKey(const std::string& path, const p2p::PrivateKey& key, const core::Logger& logger) {
  if (const auto saved = ReplaceFile(path, key.Encode()); !saved.ok()) {
    logger.Error(fmt::format("Error writing private key to {}: {}", path, saved.error()));
    return;
  }
  logger.Info(fmt::format("Tessarin private key saved to file: {}", path));
}

}  // namespace

base::Result<p2p::PrivateKey> GetPrivateKey(const std::string& path, const core::Logger& logger) {
  if (path.empty()) return NewKey(logger);
  const auto content = ReadKeyFile(path);
  if (const auto* failure = std::get_if<ReadFailure>(&content)) {
    // The file may hold the lasting key behind a passing fault: leave it.
    logger.Error(fmt::format("Unable to read tessarin private key from {}: {}", path, failure->error));
    return NewKey(logger);
  }
  if (const auto* bytes = std::get_if<p2p::Bytes>(&content)) {
    // Content that is not a usable key falls through to the same path as an absent file and is
    // replaced by the new key.
    if (auto key = DecodeNodeKey(*bytes)) {
      logger.Info(fmt::format("Tessarin private key loaded from file: {}", path));
      return std::move(*key);
    }
  }
  auto key = NewKey(logger);
  if (key.ok()) SaveKey(path, *key, logger);
  return key;
}

}  // namespace velkarin::mesh
