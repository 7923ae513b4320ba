#include "framework/private_dir.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace velkarin::framework {

namespace {

// 0 when the directory is there (made now or before), else the error.
int MakeOne(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // mkdir's mode passes through the umask, which may take bits away.
    return ::chmod(dir.c_str(), 0700) == 0 ? 0 : errno;
  }
  const int error = errno;
  struct stat st {};
  if (error == EEXIST) return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return error;
}

}  // namespace

base::Status CreatePrivateDirectories(const std::string& dir) {
  std::filesystem::path prefix;
  for (const auto& part : std::filesystem::path(dir).lexically_normal()) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path() || part == "." || part == "..") continue;
    if (const int error = MakeOne(prefix); error != 0) {
      return base::MakeError(fmt::format("creating directory {}: {}", dir, std::strerror(error)));
    }
  }
  return {};
}

}  // namespace velkarin::framework
