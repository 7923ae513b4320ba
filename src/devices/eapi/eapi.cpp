/*
 * Queued show commands go out as one JSON-RPC request, and the results are matched back to the
 * commands by position. Connection picks a row of the transport table, Connect wraps the result in
 * a node, GetHandle ties a request handle to that node, AddCommand fills the handle's queue and
 * Call sends it. The working transports choose a URL and client options in Execute and pass them
 * to Send, which builds the body, POSTs it and has decodeEapiResponse read the answer. Call then
 * gives the response to parseResponse, where each typed command decodes its own result.
 */
#include "devices/eapi/eapi.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "core/identities/go_json.h"
#include "devices/eapi/eapi_config.h"
#include "devices/json/json_fields.h"

namespace velkarin::devices::eapi {
namespace {

constexpr std::string_view kNotImplemented = "Not Currently Implemented";

std::string WithoutLineEnds(std::string text) {
  // remove_if moves the kept characters forward and erase cuts off the leftover tail, so line ends
  // go from anywhere in the text: "ad\nmin\r\n" becomes "admin".
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }),
             text.end());
  return text;
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values, so the characters are taken as unsigned char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The process's plain log: standard error, with the date and time first.
void PlainLog(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  fmt::print(stderr, "{:%Y/%m/%d %H:%M:%S} {}\n", local, line);
}

// The response in the result is default-built and empty, so the status has to be looked at first.
Executed Failed(std::string message) { return {{}, base::MakeError(std::move(message))}; }

base::Error RpcError(const JSONRPCError& error) {
  return base::MakeError(fmt::format("JSON Error({}): {}", error.code, error.message));
}

}  // namespace

EapiConnection::EapiConnection(std::string transport, std::string host, int port, ConnectionOptions options)
    : transport_(std::move(transport)), host_(std::move(host)), port_(port), options_(std::move(options)) {}

// 65535 is still kept, 65536 is not. A new value takes effect at the next Send, which notices the
// difference and builds a new client.
void EapiConnection::SetTimeout(std::uint32_t seconds) { timeOut_ = seconds >= 65536 ? kDefaultTimeout : seconds; }

// The credentials reach the HTTP client only when Send builds it, so they have to be set before
// the first request, as Connection does.
void EapiConnection::Authentication(std::string username, std::string password) {
  username_ = WithoutLineEnds(std::move(username));
  password_ = WithoutLineEnds(std::move(password));
}

std::string EapiConnection::getURL() const {
  // An IPv6 literal needs its brackets to be told from the port.
  const bool v6 = host_.find(':') != std::string::npos && !host_.starts_with("[");
  return fmt::format("{}://{}{}{}:{}{}", transport_, v6 ? "[" : "", host_, v6 ? "]" : "", port_, path_);
}

Executed EapiConnection::Execute(const std::vector<std::string>&, const std::string&) {
  return Failed(std::string(kNotImplemented));
}

platform::HttpClientOptions EapiConnection::BasicClientOptions() const {
  platform::HttpClientOptions o;
  o.username = username_;
  o.password = password_;
  return o;
}

Executed EapiConnection::Send(const std::vector<std::string>& commands, const std::string& encoding,
                              const std::string& url, platform::HttpClientOptions client_options) {
  // An error from an earlier request must not outlive it: Error() is empty again once a later
  // request succeeds.
  ClearError();
  const std::string body = BuildRequest(commands, encoding, std::to_string(::getpid()));
  // The client is built on first use and kept for later requests. Only a changed timeout replaces
  // it, and client_options go unused while it is kept. The null test is needed for a timeout of 0,
  // which equals the starting value of client_timeout_.
  if (client_ == nullptr || client_timeout_ != timeOut_) {
    client_options.timeout = base::kSecond * timeOut_;
    client_ = std::make_unique<platform::HttpClient>(std::move(client_options));
    client_timeout_ = timeOut_;
  }
  auto answer = client_->Post(url, "application/json", body, options_.stop);
  // A failed POST has no answer to decode, so its error is paired with an empty response and
  // callers handle it like a decoding failure.
  Executed executed = answer.ok() ? decodeEapiResponse(*answer) : Executed{{}, base::MakeError(answer.error())};
  if (!executed.status.ok()) SetError(executed.status.error());
  return executed;
}

// The socket path decides where the request goes. The URL still needs a host, so a fixed
// "localhost" stands there; the configured host, port and credentials play no part.
Executed SocketEapiConnection::Execute(const std::vector<std::string>& commands, const std::string& encoding) {
  platform::HttpClientOptions o;
  o.unix_socket_path = options().socket_path;
  return Send(commands, encoding, fmt::format("http://localhost{}", kCommandAPIPath), std::move(o));
}

Executed HTTPLocalEapiConnection::Execute(const std::vector<std::string>&, const std::string&) {
  return Failed(std::string(kNotImplemented));
}

Executed HTTPEapiConnection::Execute(const std::vector<std::string>& commands, const std::string& encoding) {
  return Send(commands, encoding, getURL(), BasicClientOptions());
}

Executed HTTPSEapiConnection::Execute(const std::vector<std::string>& commands, const std::string& encoding) {
  auto o = BasicClientOptions();
  o.ca_file = options().ca_file;
  return Send(commands, encoding, getURL(), std::move(o));
}

const std::vector<EapiTransport>& EapiTransports() {
  static const std::vector<EapiTransport> table = [] {
    // The tag carries a type, not a value: each use of maker gives a factory with one transport
    // class fixed in it, so different classes fit the same table column. The captured name views a
    // string literal, which lives as long as the process.
    const auto maker = [](std::string_view name, auto tag) {
      using T = typename decltype(tag)::type;
      return [name](std::string host, int port, ConnectionOptions options) -> std::unique_ptr<EapiConnection> {
        return std::make_unique<T>(std::string(name), std::move(host), port, std::move(options));
      };
    };
    return std::vector<EapiTransport>{
        {"socket", std::nullopt, maker("socket", std::type_identity<SocketEapiConnection>{})},
        {"http_local", 8080, maker("http_local", std::type_identity<HTTPLocalEapiConnection>{})},
        {"http", 80, maker("http", std::type_identity<HTTPEapiConnection>{})},
        {"https", 443, maker("https", std::type_identity<HTTPSEapiConnection>{})},
    };
  }();
  return table;
}

base::Result<std::unique_ptr<EapiConnectionEntity>> Connection(std::string transport, std::string host,
                                                               std::string username, std::string password,
                                                               int port, ConnectionOptions options) {
  AutoLoadOnce();
  if (transport.empty()) transport = "https";
  if (host.empty()) host = "localhost";
  if (username.empty()) username = "admin";
  const auto& table = EapiTransports();
  // Names must match exactly, case included: "HTTPS" is refused.
  const auto row = std::find_if(table.begin(), table.end(), [&](const EapiTransport& t) { return t.name == transport; });
  if (row == table.end()) return base::MakeError(fmt::format("Invalid transport specified: {}", transport));
  // Port 0 with http becomes 80, while 8443 with https stays as given. The socket row has no
  // default, so its port passes through unchanged.
  if ((port == 0 || port == -1) && row->default_port) port = *row->default_port;
  auto conn = row->make(std::move(host), port, std::move(options));
  conn->Authentication(std::move(username), std::move(password));
  return std::unique_ptr<EapiConnectionEntity>(std::move(conn));
}

// The node owns the connection, while handles hold only a plain pointer to the node, so the node
// has to outlive its handles.
base::Result<std::unique_ptr<Node>> Connect(std::string transport, std::string host, std::string username,
                                            std::string password, int port, ConnectionOptions options) {
  auto conn = Connection(std::move(transport), std::move(host), std::move(username), std::move(password), port,
                         std::move(options));
  if (!conn.ok()) return base::MakeError(conn.error());
  auto node = std::make_unique<Node>();
  node->conn = std::move(*conn);
  node->autoRefresh = true;
  return node;
}

base::Result<EapiReqHandle> GetHandle(Node* node, const std::string& encoding) {
  if (node == nullptr) return base::MakeError("Invalid node");
  const std::string lower = Lower(encoding);
  if (lower != "json" && lower != "text") {
    return base::MakeError(fmt::format("Invalid encoding specified: {}", encoding));
  }
  EapiReqHandle handle;
  handle.node = node;
  handle.encoding = encoding;
  return handle;
}

base::Status checkHandle(const EapiReqHandle* handle) {
  if (handle == nullptr) return base::MakeError("Invalid EapiReqHandle");
  if (handle->node == nullptr) return base::MakeError("No connection");
  return {};
}

// A null command goes on as empty text, so the handle is still checked first and then records the
// error. The queue keeps the raw pointer, so the command must live until Call has returned.
base::Status AddCommand(EapiReqHandle* handle, EapiCommand* command) {
  if (command == nullptr) return AddCommandStr(handle, "", nullptr);
  return AddCommandStr(handle, command->GetCmd(), command);
}

// A refused command is recorded in the handle as well as returned. A caller that ignores the
// status here gets the same error from Call, which then sends nothing.
base::Status AddCommandStr(EapiReqHandle* handle, std::string text, EapiCommand* command) {
  if (auto st = checkHandle(handle); !st.ok()) return st;
  if (text.empty()) {
    handle->err = base::MakeError("Invalid null Command string");
    return handle->err;
  }
  // The 64th command is taken, because the queue holds 63 at that point; the 65th is refused.
  if (handle->eapiCommands.size() >= kMaxCommands) {
    handle->err = base::MakeError(fmt::format("Limit of {} commands reached for AddCommand", kMaxCommands));
    return handle->err;
  }
  handle->eapiCommands.push_back({std::move(text), command});
  return {};
}

base::Status Call(EapiReqHandle* handle) {
  if (auto st = checkHandle(handle); !st.ok()) return st;
  if (!handle->err.ok()) return handle->err;
  std::vector<std::string> commands;
  commands.reserve(handle->eapiCommands.size());
  for (const auto& block : handle->eapiCommands) commands.push_back(block.command);
  auto executed = handle->node->conn->Execute(commands, handle->encoding);
  // parseResponse pairs results with the queue by index, so the queue may be cleared only after it
  // has run.
  base::Status result = executed.status.ok() ? parseResponse(handle, executed.response) : executed.status;
  handle->eapiCommands.clear();
  return result;
}

base::Status parseResponse(EapiReqHandle* handle, const JSONRPCResponse& response) {
  // An error answer need not carry results, so it is tested before the count; otherwise it would
  // be reported as a count mismatch.
  if (response.error) return RpcError(*response.error);
  if (response.result.size() != handle->eapiCommands.size()) {
    return base::MakeError(fmt::format("Number of Result entries({}) does not matchcommands sent({})",
                                       response.result.size(), handle->eapiCommands.size()));
  }
  // Decoding stops at the first failure: if the second of three results is bad, the first record
  // is already filled and the third is untouched.
  for (std::size_t i = 0; i < response.result.size(); ++i) {
    EapiCommand* cmd = handle->eapiCommands[i].cmd;
    if (cmd == nullptr) continue;
    if (auto st = cmd->Decode(response.result[i]); !st.ok()) return st;
  }
  return {};
}

// One command "show ptp" with encoding "json" and id "42" gives
// {"jsonrpc":"2.0","method":"runCmds","params":{"version":1,"cmds":["show
// ptp"],"format":"json"},"id":"42"}. An empty list gives "cmds":[].
std::string BuildRequest(const std::vector<std::string>& commands, std::string_view encoding, std::string_view id) {
  std::string out = R"({"jsonrpc":"2.0","method":"runCmds","params":{"version":1,"cmds":[)";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) out += ',';
    core::AppendGoJsonString(out, commands[i]);
  }
  out += R"(],"format":)";
  core::AppendGoJsonString(out, encoding);
  out += R"(},"id":)";
  core::AppendGoJsonString(out, id);
  out += '}';
  return out;
}

base::Result<JSONRPCResponse> DecodeJSONRPCResponse(std::string_view body) {
  auto parsed = ParseJsonBody(body);
  if (!parsed.ok()) return base::MakeError(parsed.error());
  JSONRPCResponse r;
  JsonFields fields(*parsed, "JSONRPCResponse");
  fields.Text("jsonrpc", r.jsonrpc)
      .List("result",
            [&](const nlohmann::json& element) -> base::Status {
              if (!element.is_object() && !element.is_null()) {
                return base::MakeError(fmt::format(
                    "json: cannot unmarshal {} into field JSONRPCResponse.result of type object", JsonKind(element)));
              }
              // A null result keeps its place as an empty object. Dropping it would move later
              // results onto the wrong commands and upset the count that parseResponse checks.
              r.result.push_back(element.is_null() ? nlohmann::json::object() : element);
              return {};
            })
      .Text("id", r.id)
      .Object("error", [&](const nlohmann::json& e) {
        JSONRPCError err;
        JsonFields f(e, "JSONRPCError");
        f.Int("code", err.code).Text("message", err.message).Any("data", err.data);
        r.error = std::move(err);
        return f.status();
      });
  // The chain above runs to its end even after a bad field, so one test here covers all of it, and
  // a partly filled response is not handed out.
  if (!fields.status().ok()) return base::MakeError(fields.status().error());
  return r;
}

// The body is read only for status 200. Text that cannot be decoded is logged as well as returned,
// while the other failures are only returned.
Executed decodeEapiResponse(const platform::HttpResponse& answer) {
  if (answer.status != 200) return Failed(fmt::format("Http error: {}", answer.status_text));
  auto decoded = DecodeJSONRPCResponse(answer.body);
  if (!decoded.ok()) {
    PlainLog(decoded.error());
    return Failed(decoded.error());
  }
  Executed executed{std::move(*decoded), {}};
  // The response stays beside the status, so a caller can still read the error's code and data.
  if (executed.response.error) executed.status = RpcError(*executed.response.error);
  return executed;
}

}  // namespace velkarin::devices::eapi
