#pragma once
// The agent record: its persistent id lives in path.data/meta.json.
#include <string>

#include "base/result.h"
#include "framework/plugin.h"

namespace velkarin::framework {

inline constexpr const char* kVersion = "2.3.5";

// The machine architecture in the words the version line uses ("amd64").
const char* ArchitectureName();
std::string HostName();
std::string NewUuid();

// Reads or creates path.data/meta.json (mode 0600) and builds the record.
base::Result<AgentRecord> MakeAgentRecord(const ConfigTree& tree, const std::string& type,
                                          const std::string& data_dir);

}  // namespace velkarin::framework
