#pragma once
// The agent record: its persistent id lives in path.data/meta.json.
#include <string>

#include "base/result.h"
#include "framework/plugin.h"

namespace velkarin::framework {

inline constexpr const char* kVersion = "2.3.5";

// The platform the binary runs on, in the words the version and banner
// lines use: "linux" and "amd64".
const char* OperatingSystemName();
const char* ArchitectureName();
std::string HostName();
std::string NewUuid();

// Reads or creates path.data/meta.json (mode 0600) and builds the record.
base::Result<AgentRecord> MakeAgentRecord(const ConfigTree& tree, const std::string& type,
                                          const std::string& data_dir);

}  // namespace velkarin::framework
