#include "framework/agent_meta.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/atomic_file.h"
#include "framework/loader.h"
#include "framework/private_dir.h"

namespace velkarin::framework {

const char* OperatingSystemName() { return "linux"; }

const char* ArchitectureName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

namespace {
base::Result<std::string> PersistentId(const std::string& data_dir) {
  const auto path = (std::filesystem::path(data_dir) / "meta.json").string();
  std::ifstream in(path);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (!doc.is_discarded() && doc.is_object() && doc.contains("uuid") && doc["uuid"].is_string()) {
      return doc["uuid"].get<std::string>();
    }
    return base::MakeError("meta data file " + path + " is damaged; remove it to make a new agent id");
  }
  if (auto st = CreatePrivateDirectories(data_dir); !st) return base::MakeError(st.error());
  const std::string id = NewUuid();
  nlohmann::json doc = {{"uuid", id}};
  auto st = base::WriteFileAtomically(path, doc.dump() + "\n", 0600);
  if (!st) return base::MakeError(st.error());
  return id;
}
}  // namespace

base::Result<AgentRecord> MakeAgentRecord(const ConfigTree& tree, const std::string& type,
                                          const std::string& data_dir) {
  auto id = PersistentId(data_dir);
  if (!id) return base::MakeError(id.error());
  AgentRecord record;
  record.hostname = HostName();
  YAML::Node name = Lookup(tree, "name");
  record.name = name.IsScalar() && !name.Scalar().empty() ? name.Scalar() : record.hostname;
  record.type = type;
  record.version = kVersion;
  record.id = id.value();
  record.ephemeral_id = NewUuid();
  return record;
}

}  // namespace velkarin::framework
