#include "framework/outputs/console.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/stdout.h"
#include "framework/settings.h"

namespace velkarin::framework::outputs {

namespace {
constexpr std::string_view kWhere = "output.console";
}

base::Result<std::unique_ptr<Output>> ConsoleOutput::FromConfig(const YAML::Node& section) {
  auto pretty = ReadBool(section, "pretty", false, kWhere);
  if (!pretty) return base::MakeError(pretty.error());
  auto stream = ReadText(section, "stream", "stdout", kWhere);
  if (!stream) return base::MakeError(stream.error());
  std::FILE* file = nullptr;
  if (stream.value() == "stdout") file = stdout;
  if (stream.value() == "stderr") file = stderr;
  if (file == nullptr) {
    return base::MakeError(
        fmt::format("{}.stream: \"{}\" is neither stdout nor stderr", kWhere, stream.value()));
  }
  return std::unique_ptr<Output>(std::make_unique<ConsoleOutput>(file, pretty.value()));
}

base::Status ConsoleOutput::Write(std::string_view documents) {
  // Whole lines under the one stdout lock, so no other writer's line lands in
  // the middle of a document.
  std::lock_guard lock(base::StdoutMutex());
  std::clearerr(stream_);
  const std::size_t written = std::fwrite(documents.data(), 1, documents.size(), stream_);
  const bool flushed = std::fflush(stream_) == 0;
  if (written != documents.size() || !flushed) {
    return base::MakeError(fmt::format("writing to the console: {}", std::strerror(errno)));
  }
  return {};
}

}  // namespace velkarin::framework::outputs
