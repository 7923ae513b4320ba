#include "framework/outputs/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "framework/private_dir.h"
#include "framework/settings.h"

namespace velkarin::framework::outputs {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kFileWhere = "output.file";

base::Result<mode_t> ParseMode(const std::string& text) {
  mode_t mode = 0;
  bool ok = !text.empty() && text.size() <= 5;
  for (char c : text) {
    ok = ok && c >= '0' && c <= '7';
    mode = static_cast<mode_t>(mode * 8 + static_cast<mode_t>(c - '0'));
  }
  if (!ok || mode > 0777) {
    return base::MakeError(
        fmt::format("{}.permissions: \"{}\" is not an octal file mode such as 0600", kFileWhere, text));
  }
  return mode;
}

base::Status CheckFilename(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return base::MakeError(fmt::format("{}.filename: \"{}\" is not a file name", kFileWhere, name));
  }
  return {};
}

base::Error SystemError(std::string_view what, const std::string& path, int error) {
  return base::MakeError(fmt::format("{} {}: {}", what, path, std::strerror(error)));
}
}  // namespace

base::Result<FileSettings> FileSettings::FromConfig(const YAML::Node& section,
                                                    const OutputContext& context) {
  FileSettings s;
  auto dir = ReadText(section, "path", context.default_dir, kFileWhere);
  if (!dir) return base::MakeError(dir.error());
  if (dir.value().empty()) return base::MakeError(fmt::format("{}.path: no directory given", kFileWhere));
  auto name = ReadText(section, "filename", context.agent_name, kFileWhere);
  if (!name) return base::MakeError(name.error());
  if (auto st = CheckFilename(name.value()); !st) return base::MakeError(st.error());
  auto kb = ReadCount(section, "rotate_every_kb", 10240, 1,
                      std::numeric_limits<std::uint64_t>::max() / 1024, kFileWhere);
  if (!kb) return base::MakeError(kb.error());
  auto files = ReadCount(section, "number_of_files", 7, 2, 1024, kFileWhere);
  if (!files) return base::MakeError(files.error());
  auto mode_text = ReadText(section, "permissions", "0600", kFileWhere);
  if (!mode_text) return base::MakeError(mode_text.error());
  auto mode = ParseMode(mode_text.value());
  if (!mode) return base::MakeError(mode.error());
  s.dir = dir.value();
  if (!context.home.empty() && std::filesystem::path(s.dir).is_relative()) {
    s.dir = (std::filesystem::path(context.home) / s.dir).string();
  }
  s.filename = name.value();
  s.rotate_bytes = kb.value() * 1024;
  s.number_of_files = static_cast<unsigned>(files.value());
  s.permissions = mode.value();
  return s;
}

FileOutput::~FileOutput() { CloseFile(); }

std::string FileOutput::PathOf(unsigned index) const {
  const fs::path base = fs::path(settings_.dir) / settings_.filename;
  if (index == 0) return base.string();
  return fmt::format("{}.{}", base.string(), index);
}

void FileOutput::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

base::Status FileOutput::Open() {
  if (fd_ >= 0) return {};
  if (auto st = CreatePrivateDirectories(settings_.dir); !st) return st;
  const std::string path = PathOf(0);
  // Read as well as written: the last byte tells whether a line was torn.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, settings_.permissions);
  if (fd < 0) return SystemError("opening", path, errno);
  // The mode asked for, whatever the umask or an earlier run left.
  struct stat st {};
  if (::fchmod(fd, settings_.permissions) != 0 || ::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return SystemError("setting up", path, error);
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return EndTornLine();
}

// A crash, or a failed write whose take-back failed too, can leave the file
// ending inside a line; the next event starts on a line of its own rather
// than being glued onto the fragment.
base::Status FileOutput::EndTornLine() {
  if (size_ == 0) return {};
  char last = 0;
  errno = 0;
  const bool whole = ::pread(fd_, &last, 1, static_cast<off_t>(size_ - 1)) == 1 &&
                     (last == '\n' || ::write(fd_, "\n", 1) == 1);
  if (whole) {
    if (last != '\n') ++size_;
    return {};
  }
  const int error = errno != 0 ? errno : EIO;
  const std::string path = PathOf(0);
  CloseFile();
  return SystemError("ending the torn last line of", path, error);
}

base::Status FileOutput::Rotate() {
  CloseFile();
  std::error_code ec;
  fs::remove(PathOf(settings_.number_of_files - 1), ec);
  if (ec) return SystemError("removing", PathOf(settings_.number_of_files - 1), ec.value());
  for (unsigned i = settings_.number_of_files - 1; i > 0; --i) {
    fs::rename(PathOf(i - 1), PathOf(i), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return SystemError("rotating", PathOf(i - 1), ec.value());
    }
  }
  return Open();
}

base::Status FileOutput::WriteAll(std::string_view documents) {
  std::size_t done = 0;
  while (done < documents.size()) {
    const ssize_t n = ::write(fd_, documents.data() + done, documents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      // Take back the part written so the retried batch starts on a line
      // boundary; the next attempt reopens the file.
      const bool taken_back = done == 0 || ::ftruncate(fd_, static_cast<off_t>(size_)) == 0;
      const std::string path = PathOf(0);
      CloseFile();
      auto failure = SystemError("writing", path, error);
      if (!taken_back) failure.message += " (a partial line remains)";
      return failure;
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += documents.size();
  return {};
}

base::Status FileOutput::Write(std::string_view documents) {
  if (documents.empty()) return {};
  if (auto st = Open(); !st) return st;
  if (size_ > 0 && size_ + documents.size() > settings_.rotate_bytes) {
    if (auto st = Rotate(); !st) return st;
  }
  return WriteAll(documents);
}

YAML::Node FileOutput::Settings() const {
  YAML::Node settings(YAML::NodeType::Map);
  settings["path"] = settings_.dir;
  settings["filename"] = settings_.filename;
  settings["rotate_every_kb"] = std::to_string(settings_.rotate_bytes / 1024);
  settings["number_of_files"] = std::to_string(settings_.number_of_files);
  settings["permissions"] = fmt::format("{:04o}", settings_.permissions);
  return settings;
}

}  // namespace velkarin::framework::outputs
