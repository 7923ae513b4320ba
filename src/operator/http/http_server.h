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
#include "discipline/servo/commands.h"

namespace velkarin::operators::http {

// The servo's count of a group's active sources and their offsets, as the
// answer of "/group/offset/<group>" (Uptime and Error left to the server).
using GroupOffsetFunction = std::function<discipline::servo::GroupOffset(const std::string& group)>;

// The answer's JSON members, in the record's order.
nlohmann::ordered_json GroupOffsetJSON(const discipline::servo::GroupOffset& answer);

// One answer: status, content type, body and, for a redirect, its target.
struct Answer {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string location;
};

class HttpServer : public core::CLIServer {
 public:
  HttpServer(core::HttpConfig settings, const core::CommandRegistry& registry, GroupOffsetFunction group_offset);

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
  GroupOffsetFunction group_offset_;
  core::Logger logger_{"HTTPServer"};
};

// The agent's server on the agent's configuration and command registry,
// made on the first call (which supplies the servo's group count) and never
// destroyed.
core::CLIServer& GetHTTPServerInstance(GroupOffsetFunction group_offset);

}  // namespace velkarin::operators::http
