#pragma once
// The eapi client: show commands run on a switch through its command API, a
// JSON-RPC 2.0 "runCmds" call POSTed to "/command-api" over HTTPS, HTTP or
// a local Unix-domain socket, with the answers decoded into typed records.
//
// A node, its handle and its connection belong to one task; they have no
// locks. Commands queue on the handle and go out together with Call; the
// queue is emptied after every Call, whatever came of it, so a switch that
// is down for a while never fills it and queued blocks never outlive the
// records they point at.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/http_client.h"

namespace velkarin::devices::eapi {

inline constexpr std::string_view kDefaultSocketPath = "/var/run/command-api.sock";
inline constexpr std::string_view kCommandAPIPath = "/command-api";
inline constexpr std::size_t kMaxCommands = 64;
inline constexpr std::uint32_t kDefaultTimeout = 60;

struct JSONRPCError {
  std::int64_t code = 0;
  std::string message;
  nlohmann::json data;
};

struct JSONRPCResponse {
  std::string jsonrpc;
  std::vector<nlohmann::json> result;
  std::string id;
  std::optional<JSONRPCError> error;
};

// What Execute gives: the decoded answer, and the error (a response that
// carries an "error" member comes with the error too).
struct Executed {
  JSONRPCResponse response;
  base::Status status;
};

// A transport to the switch.
class EapiConnectionEntity {
 public:
  virtual ~EapiConnectionEntity() = default;
  // The last error, empty when none.
  virtual std::string Error() const = 0;
  virtual Executed Execute(const std::vector<std::string>& commands, const std::string& encoding) = 0;
  // Seconds; values of 65536 and above give 60.
  virtual void SetTimeout(std::uint32_t seconds) = 0;
};

// How a connection reaches the switch beyond the configured values.
struct ConnectionOptions {
  std::string socket_path = std::string(kDefaultSocketPath);  // the "socket" transport
  std::string ca_file;   // https: trust these CAs instead of the system's
  std::stop_token stop;  // ends a request in flight
};

// The common part of the transports.
class EapiConnection : public EapiConnectionEntity {
 public:
  EapiConnection(std::string transport, std::string host, int port, ConnectionOptions options = {});

  std::string Error() const override { return err_; }
  void SetError(std::string err) { err_ = std::move(err); }
  void ClearError() { err_.clear(); }
  void SetTimeout(std::uint32_t seconds) override;
  // Line ends are removed from both before they are used.
  void Authentication(std::string username, std::string password);
  // scheme://host:port/command-api; never carries the credentials.
  std::string getURL() const;
  // Answers "Not Currently Implemented": every transport has its own.
  Executed Execute(const std::vector<std::string>& commands, const std::string& encoding) override;

  const std::string& transport() const { return transport_; }
  int port() const { return port_; }
  const std::string& host() const { return host_; }
  const std::string& username() const { return username_; }
  std::uint32_t timeout() const { return timeOut_; }

 protected:
  // Builds the request, POSTs it with `client_options` and decodes the
  // answer; every failure is also kept as the last error.
  Executed Send(const std::vector<std::string>& commands, const std::string& encoding,
                const std::string& url, platform::HttpClientOptions client_options);
  platform::HttpClientOptions BasicClientOptions() const;
  const ConnectionOptions& options() const { return options_; }

 private:
  std::string transport_;
  std::string err_;
  std::string host_;
  int port_;
  std::string path_ = std::string(kCommandAPIPath);
  std::string username_;
  std::string password_;
  std::uint32_t timeOut_ = kDefaultTimeout;
  ConnectionOptions options_;
  std::unique_ptr<platform::HttpClient> client_;
  std::uint32_t client_timeout_ = 0;
};

class SocketEapiConnection final : public EapiConnection {
 public:
  using EapiConnection::EapiConnection;
  Executed Execute(const std::vector<std::string>& commands, const std::string& encoding) override;
};

class HTTPLocalEapiConnection final : public EapiConnection {
 public:
  using EapiConnection::EapiConnection;
  Executed Execute(const std::vector<std::string>& commands, const std::string& encoding) override;
};

class HTTPEapiConnection final : public EapiConnection {
 public:
  using EapiConnection::EapiConnection;
  Executed Execute(const std::vector<std::string>& commands, const std::string& encoding) override;
};

class HTTPSEapiConnection final : public EapiConnection {
 public:
  using EapiConnection::EapiConnection;
  Executed Execute(const std::vector<std::string>& commands, const std::string& encoding) override;
};

// One row of the transport table.
struct EapiTransport {
  std::string_view name;
  std::optional<int> default_port;  // none for the socket
  std::function<std::unique_ptr<EapiConnection>(std::string host, int port, ConnectionOptions options)> make;
};
const std::vector<EapiTransport>& EapiTransports();

// A typed command: its text, and the decoding of its answer object.
class EapiCommand {
 public:
  virtual ~EapiCommand() = default;
  virtual std::string GetCmd() const = 0;
  virtual base::Status Decode(const nlohmann::json& result) = 0;
};

struct Node {
  std::unique_ptr<EapiConnectionEntity> conn;
  bool autoRefresh = false;
};

struct commandBlock {
  std::string command;
  EapiCommand* cmd = nullptr;  // null for an untyped command
};

struct EapiReqHandle {
  Node* node = nullptr;
  std::string encoding;
  std::vector<commandBlock> eapiCommands;
  base::Status err;  // sticky
};

// An empty transport is "https", an empty host "localhost", an empty user
// name "admin"; a port of 0 or -1 is the transport's default. Never touches
// the network.
base::Result<std::unique_ptr<EapiConnectionEntity>> Connection(std::string transport, std::string host,
                                                               std::string username, std::string password,
                                                               int port, ConnectionOptions options = {});
base::Result<std::unique_ptr<Node>> Connect(std::string transport, std::string host, std::string username,
                                            std::string password, int port, ConnectionOptions options = {});
base::Result<EapiReqHandle> GetHandle(Node* node, const std::string& encoding);

base::Status checkHandle(const EapiReqHandle* handle);
base::Status AddCommand(EapiReqHandle* handle, EapiCommand* command);
base::Status AddCommandStr(EapiReqHandle* handle, std::string text, EapiCommand* command);
base::Status Call(EapiReqHandle* handle);
base::Status parseResponse(EapiReqHandle* handle, const JSONRPCResponse& response);

// The request text, members in order; `id` is the process id as text.
std::string BuildRequest(const std::vector<std::string>& commands, std::string_view encoding, std::string_view id);
// The decoding of an answer: status 200 and a JSON-RPC response.
Executed decodeEapiResponse(const platform::HttpResponse& answer);
base::Result<JSONRPCResponse> DecodeJSONRPCResponse(std::string_view body);

}  // namespace velkarin::devices::eapi
