#include "operator/http/http_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "core/config/holders.h"
#include "core/logging/status_registers.h"
#include "operator/http/json_text.h"
#include "operator/http/request_target.h"
#include "operator/http/status_listener.h"
#include "operator/listen_address.h"

namespace velkarin::operators::http {
namespace {

constexpr std::string_view kGroupOffsetPath = "/group/offset/";
constexpr std::string_view kCliShowPath = "/cli/show/";
// Bodies are never read by these handlers; a larger one is refused (413)
// rather than buffered without bound.
constexpr std::size_t kMaxBody = 64 * 1024;

Answer NotFound() { return Answer{404, "text/plain; charset=utf-8", "404 page not found\n", ""}; }

// A request for a prefix path without its final "/" goes to the path with it.
Answer RedirectTo(std::string_view path, std::string_view target) {
  std::string location(path);
  if (const std::size_t query = target.find('?'); query != std::string_view::npos) {
    location += target.substr(query);
  }
  return Answer{301, "text/html; charset=utf-8", fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location),
                location};
}

template <class List>
nlohmann::ordered_json ListJSON(const List& list, nlohmann::ordered_json (*row)(const typename List::element_type::value_type&)) {
  // The registers cannot tell "never stored" from an empty list; both
  // answer null, as a list that was never stored does.
  if (!list || list->empty()) return nullptr;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& entry : *list) rows.push_back(row(entry));
  return rows;
}

nlohmann::ordered_json StatusRow(const core::TimeSourceLogEntry& entry) { return entry.StatusJSON(); }
nlohmann::ordered_json MasterRow(const core::UnicastMaster& master) { return master.ToJSON(); }

// Only SO_REUSEADDR: the platform's default also sets SO_REUSEPORT, which
// would let a second agent share the port silently.
void ReuseAddressOnly(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

nlohmann::ordered_json GroupOffsetJSON(const discipline::servo::GroupOffset& answer) {
  return {{"group", answer.Group},         {"sources", answer.NumberOfSources}, {"min_offset", answer.MinOffset},
          {"max_offset", answer.MaxOffset}, {"uptime", answer.Uptime},           {"error", answer.Error}};
}

HttpServer::HttpServer(core::HttpConfig settings, const core::CommandRegistry& registry,
                       GroupOffsetFunction group_offset)
    : settings_(std::move(settings)), registry_(registry), group_offset_(std::move(group_offset)) {}

Answer HttpServer::Serve(std::string_view path, std::string_view target) const {
  if (path == "/status") return outputTimeSourcesStatus();
  if (path == "/umt") return outputMasterTable();
  if (path.starts_with(kGroupOffsetPath)) return outputGroupOffset(target);
  if (path == kGroupOffsetPath.substr(0, kGroupOffsetPath.size() - 1)) return RedirectTo(kGroupOffsetPath, target);
  if (settings_.cli_show_enable) {
    if (path.starts_with(kCliShowPath)) return outputCLIShow(target);
    if (path == kCliShowPath.substr(0, kCliShowPath.size() - 1)) return RedirectTo(kCliShowPath, target);
  }
  return NotFound();
}

Answer HttpServer::outputFormattedJSON(const nlohmann::ordered_json& value) const {
  auto text = EncodeIndented(value, "\t");
  if (!text) {
    logger_.Error(fmt::format("Unable to marshall output : {}", text.error()));
    return Answer{200, "text/plain; charset=utf-8", "\n", ""};
  }
  return Answer{200, "text/plain; charset=utf-8", text.value() + "\n", ""};
}

Answer HttpServer::outputTimeSourcesStatus() const {
  return outputFormattedJSON(ListJSON(core::GetHTTPTimeSourcesStatus(), &StatusRow));
}

Answer HttpServer::outputMasterTable() const {
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  table["masters"] = ListJSON(core::GetHTTPUMT(), &MasterRow);
  return outputFormattedJSON(table);
}

Answer HttpServer::outputGroupOffset(std::string_view target) const {
  discipline::servo::GroupOffset answer;
  if (const std::optional<std::string> group = GroupFromTarget(target)) {
    if (group_offset_) answer = group_offset_(*group);
    answer.Group = *group;
    answer.Uptime = 0;
    answer.Error.clear();
  } else {
    answer.Error = "no group specified";
  }
  auto text = EncodeIndented(GroupOffsetJSON(answer), "  ");
  if (!text) {
    logger_.Warn(fmt::format("error encoding json: {}", text.error()));
    return Answer{200, "application/json", "", ""};
  }
  return Answer{200, "application/json", std::move(text.value()), ""};
}

Answer HttpServer::outputCLIShow(std::string_view target) const {
  // The request's own broadcast queue, with a reader for as long as the
  // command runs, so a handler that posts to it is not left waiting.
  core::Broadcast broadcast(0);
  std::string posted;
  std::string answer;
  {
    std::jthread reader([&broadcast, &posted](std::stop_token stop) {
      while (auto text = broadcast.Receive(stop)) posted += fmt::format("{}\n", *text);
    });
    answer = registry_.ProcessShowCommand(ShowLineFromTarget(target), &broadcast);
  }
  return Answer{200, "text/plain; charset=utf-8", posted + answer + "\n", ""};
}

void HttpServer::Run(std::stop_token /*done*/) {
  StatusListener server;
  server.set_socket_options(ReuseAddressOnly);
  server.set_payload_max_length(kMaxBody);
  // Headers and body go out in separate writes; without this the body of
  // each answer waits for the client's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Answer answer = Serve(req.path, req.target);
    res.status = answer.status;
    if (!answer.location.empty()) res.set_header("Location", answer.location);
    res.set_content(std::move(answer.body), answer.content_type.c_str());
  };
  const std::string any = ".*";
  server.Get(any, handler);
  server.Post(any, handler);
  server.Put(any, handler);
  server.Patch(any, handler);
  server.Delete(any, handler);
  server.Options(any, handler);

  // An empty host is every address, both families.
  const std::string host = settings_.bind_host.empty() ? "::" : settings_.bind_host;
  errno = 0;
  if (server.Bind(host, settings_.bind_port) < 0) {
    const int error_number = errno;
    core::Error(fmt::format("Unable to start http server: listen tcp {}: bind: {}",
                            JoinHostPort(settings_.bind_host, settings_.bind_port),
                            error_number != 0 ? SystemErrorText(error_number) : "cannot bind address"));
    return;
  }
  if (!server.listen_after_bind()) core::Error("Unable to start http server: accept failed");
}

core::CLIServer& GetHTTPServerInstance(GroupOffsetFunction group_offset) {
  static auto* server =
      new HttpServer(core::AppConfig().clock_sync.advanced.http, core::GetCommandRegistry(), std::move(group_offset));
  return *server;
}

}  // namespace velkarin::operators::http
