#pragma once
// The HTTP status server: the time-source status list, the unicast master
// table, the offsets of a source group and, when enabled, the text of show
// commands. There is no authentication; the default address is loopback.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/commands/cli_server.h"
#include "core/commands/command_registry.h"
#include "core/config/config.h"
#include "core/logging/logger.h"

namespace velkarin::operators::http {

// The answer of "/group/offset/<group>".
struct GroupOffset {
  std::string Group;           // "group"
  int NumberOfSources = 0;     // "sources"
  std::int64_t MinOffset = 0;  // "min_offset"
  std::int64_t MaxOffset = 0;  // "max_offset"
  std::int64_t Uptime = 0;     // "uptime"
  std::string Error;           // "error"

  nlohmann::ordered_json ToJSON() const;
};

// What the servo counts for a group: its active members and their smallest
// and largest offsets in nanoseconds.
struct GroupMembers {
  int count = 0;
  std::int64_t min_offset = 0;
  std::int64_t max_offset = 0;
};
using GroupMembersFunction = std::function<GroupMembers(const std::string& group)>;

// One answer: status, content type, body and, for a redirect, its target.
struct Answer {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string location;
};

class HttpServer : public core::CLIServer {
 public:
  HttpServer(core::HttpConfig settings, const core::CommandRegistry& registry, GroupMembersFunction group_members);

  // Serves on bind_host:bind_port; returns only when serving fails.
  void Run(std::stop_token done) override;

  // The answer for a request: path is the decoded path that picks the
  // handler, target the raw request target the handlers read. Every method
  // is answered alike.
  Answer Serve(std::string_view path, std::string_view target) const;

 private:
  Answer outputTimeSourcesStatus() const;
  Answer outputMasterTable() const;
  Answer outputGroupOffset(std::string_view target) const;
  Answer outputCLIShow(std::string_view target) const;
  Answer outputFormattedJSON(const nlohmann::ordered_json& value) const;

  core::HttpConfig settings_;
  const core::CommandRegistry& registry_;
  GroupMembersFunction group_members_;
  core::Logger logger_{"HTTPServer"};
};

// The agent's server on the agent's configuration and command registry,
// made on the first call (which supplies the servo's group count) and never
// destroyed.
core::CLIServer& GetHTTPServerInstance(GroupMembersFunction group_members);

}  // namespace velkarin::operators::http
