#pragma once
// The agent's HTTP client (libcurl): GET and POST with headers and a body,
// a whole-request time limit, cancellation by stop token, and per client an
// optional cookie store, a Unix-domain socket to carry the requests, Basic
// credentials and a CA file for TLS. TLS always verifies the peer's chain
// and host name. Redirects are not followed: the caller sees the status.
//
// A client keeps one connection cache and, with cookies on, one cookie
// store across its requests. Its requests run one at a time (a second
// caller waits for the first).
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace velkarin::platform {

// The largest answer body a client reads unless told otherwise.
inline constexpr std::size_t kDefaultResponseBodyCap = 1 << 20;
// The error of an answer whose body is longer than the client's cap.
inline constexpr std::string_view kResponseTooLarge = "response too large";

// Initialises libcurl for the process. Call once at start, before any other
// thread exists; clients also call it (once only) themselves.
void InitHttpClientLibrary();

struct HttpClientOptions {
  // Whole-request limit from connecting to the last body byte; zero or less
  // is none.
  base::Duration timeout{0};
  // Keep the cookies servers set and send them back.
  bool cookies = false;
  // When not empty, every request goes over this Unix-domain stream socket
  // (the URL's host then only names the server in the request).
  std::string unix_socket_path;
  // Basic credentials, sent with every request when the user name is set.
  std::string username;
  std::string password;
  // PEM file of the CAs to trust instead of the system's.
  std::string ca_file;
  std::size_t max_body_bytes = kDefaultResponseBodyCap;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // POST only
};

struct HttpResponse {
  long status = 0;
  // The status line's code and reason, "401 Unauthorized".
  std::string status_text;
  // The answer's header lines, in order.
  std::vector<HttpHeader> headers;
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs the request until the answer is complete, the time limit passes or
  // `stop` fires. Errors read "<Method> \"<url>\": <reason>"; a stopped
  // request's reason is "context canceled"; an answer body over the cap is
  // kResponseTooLarge.
  base::Result<HttpResponse> Do(const HttpRequest& request, std::stop_token stop = {});
  base::Result<HttpResponse> Get(std::string url, std::stop_token stop = {});
  base::Result<HttpResponse> Post(std::string url, std::string content_type, std::string body,
                                  std::stop_token stop = {});

  // Whether the cookie store holds at least one cookie.
  bool HasCookies();

 private:
  struct Handles;
  HttpClientOptions options_;
  std::mutex mu_;
  std::unique_ptr<Handles> handles_;
};

}  // namespace velkarin::platform
