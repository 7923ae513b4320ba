/*
 * Connection settings are found, parsed into a map of sections and completed with defaults, once
 * per process. AutoLoadOnce runs AutoLoad on a single static config and keeps its status; AutoLoad
 * asks FindFile for a path, and Read parses that file through ParseIni before the defaults go in.
 */
#include "devices/eapi/eapi_config.h"

#include <fmt/format.h>
#include <ini.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/go_format.h"

namespace velkarin::devices::eapi {
namespace {

constexpr std::string_view kLocalSection = "connection:localhost";

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* sections = static_cast<IniSections*>(user);
  auto& s = (*sections)[section];
  // A name that occurs twice in a section keeps its last value. Returning 1 tells the INI parser
  // to go on.
  if (name != nullptr) s[name] = value != nullptr ? value : "";
  return 1;
}

base::Result<std::string> HomeDir() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::string(pw->pw_dir);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  return base::MakeError("No home dir found");
}

// The first existing candidate file, or empty.
base::Result<std::string> FindFile(const std::string& configured) {
  // The environment's path and the configured one are returned without a look at the disk, so a
  // missing file fails in Read. The built-in paths are tested, and finding neither is no error.
  if (const char* env = std::getenv("EAPI_CONF"); env != nullptr && *env != '\0') return std::string(env);
  if (!configured.empty()) return configured;
  for (std::string path : {"~/.eapi.conf", "/mnt/flash/eapi.conf"}) {
    if (path.starts_with("~")) {
      auto home = HomeDir();
      if (!home.ok()) return base::MakeError(home.error());
      path = *home + path.substr(1);
    }
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return path;
  }
  return std::string();
}

}  // namespace

base::Result<IniSections> ParseIni(std::string_view text) {
  IniSections sections;
  // The C parser needs a terminating null, which a string_view does not promise.
  const std::string copy(text);
  const int bad_line = ini_parse_string(copy.c_str(), &OnEntry, &sections);
  if (bad_line != 0) return base::MakeError(fmt::format("parse error on line {}", bad_line));
  return sections;
}

base::Status EapiConfig::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string detail;
  if (!in) {
    detail = fmt::format("open {}: cannot read", path);
  } else {
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = ParseIni(text.str());
    if (parsed.ok()) {
      // The old sections are replaced only after a full parse; a failed read leaves them as they
      // were.
      sections = std::move(*parsed);
      return {};
    }
    detail = parsed.error();
  }
  return base::MakeError(
      fmt::format("Cant read filename: {}, &errors.errorString{{s:{}}}", path, base::QuoteGo(detail)));
}

base::Status EapiConfig::AutoLoad() {
  auto path = FindFile(filename);
  if (!path.ok()) return base::MakeError(path.error());
  if (!path->empty()) {
    if (auto st = Read(*path); !st.ok()) return st;
    for (auto& [name, settings] : sections) {
      const auto colon = name.find(':');
      // Section "connection:sw1" without a host setting gets host "sw1". An explicit host wins,
      // and a name without a colon is left alone.
      if (settings.count("host") == 0 && colon != std::string::npos) settings["host"] = name.substr(colon + 1);
    }
  }
  // A local section from the file is kept as written.
  if (sections.count(std::string(kLocalSection)) == 0) sections[std::string(kLocalSection)] = {{"transport", "socket"}};
  return {};
}

namespace {
std::once_flag load_once;
base::Status load_status;
}  // namespace

void AutoLoadOnce() {
  std::call_once(load_once, [] {
    static EapiConfig config;
    load_status = config.AutoLoad();
  });
}

base::Status AutoLoadStatus() {
  // Running the load first lets this be called at any time, even before the first connection.
  AutoLoadOnce();
  return load_status;
}

}  // namespace velkarin::devices::eapi
