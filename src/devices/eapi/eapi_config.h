#pragma once
// The eapi connection file: INI sections named "connection:<host>" with the
// settings of a switch. The client loads it once before its first
// connection; the switch monitor connects with its own configuration and
// never reads it, so a failed load is kept, not reported.
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velkarin::devices::eapi {

using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// Parses INI text; an error names the first bad line.
base::Result<IniSections> ParseIni(std::string_view text);

struct EapiConfig {
  std::string filename;  // a configured file name; none in the agent
  IniSections sections;

  // Finds the file (EAPI_CONF, the configured name, ~/.eapi.conf,
  // /mnt/flash/eapi.conf), reads it, names each section's host and adds
  // the local host's socket section.
  base::Status AutoLoad();
  base::Status Read(const std::string& path);
};

// Loads the process's connection file the first time it is called.
void AutoLoadOnce();
// The outcome of that load.
base::Status AutoLoadStatus();

}  // namespace velkarin::devices::eapi
