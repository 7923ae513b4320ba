#include "framework/outputs/console.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/stdout.h"
#include "framework/log.h"
#include "framework/settings.h"

namespace velkarin::framework::outputs {

namespace {
constexpr std::string_view kConsoleWhere = "output.console";
}

base::Result<std::unique_ptr<Output>> ConsoleOutput::FromConfig(const YAML::Node& section) {
  auto pretty = ReadBool(section, "pretty", false, kConsoleWhere);
  if (!pretty) return base::MakeError(pretty.error());
  auto stream = ReadText(section, "stream", "stdout", kConsoleWhere);
  if (!stream) return base::MakeError(stream.error());
  std::FILE* file = nullptr;
  if (stream.value() == "stdout") file = stdout;
  if (stream.value() == "stderr") file = stderr;
  if (file == nullptr) {
    return base::MakeError(
        fmt::format("{}.stream: \"{}\" is neither stdout nor stderr", kConsoleWhere, stream.value()));
  }
  return std::unique_ptr<Output>(std::make_unique<ConsoleOutput>(file, pretty.value()));
}

YAML::Node ConsoleOutput::Settings() const {
  YAML::Node settings(YAML::NodeType::Map);
  settings["pretty"] = pretty_ ? "true" : "false";
  settings["stream"] = stream_ == stderr ? "stderr" : "stdout";
  return settings;
}

base::Status ConsoleOutput::Write(std::string_view documents) {
  // Each line in one write, under the lock every other writer of the stream
  // takes, so no line is split by another on a terminal or a pipe.
  const bool to_stderr = stream_ == stderr;
  std::lock_guard lock(to_stderr ? StderrMutex() : base::StdoutMutex());
  std::fflush(stream_);  // nothing of stdio's own may follow our lines
  const int fd = fileno(stream_);
  while (!documents.empty()) {
    const std::size_t end = documents.find('\n');
    const std::size_t size = end == std::string_view::npos ? documents.size() : end + 1;
    if (!WriteAll(fd, documents.substr(0, size))) {
      return base::MakeError(fmt::format("writing to the console: {}", std::strerror(errno)));
    }
    documents.remove_prefix(size);
  }
  return {};
}

}  // namespace velkarin::framework::outputs
