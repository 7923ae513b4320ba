/*
 * Runs HTTP requests through one libcurl easy handle that is kept between requests, with its
 * lasting options set in the constructor and the rest in Do. Do drives the handle through a multi
 * handle, so that a stop request can interrupt the wait. libcurl's callbacks gather the status
 * line, headers and body in a Transfer on Do's stack, from which the response is built once the
 * transfer has ended. A mutex lets one request at a time use the handles.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace velkarin::platform {
namespace {

// What one transfer collects from libcurl's callbacks.
struct Transfer {
  std::size_t cap = 0;
  bool too_large = false;
  std::string body;
  std::string status_line;
  std::vector<HttpHeader> headers;
};

// Refuses a chunk whole when it would pass the cap: with a cap of 10 and 8 bytes held, 2 more fit
// and 3 end the transfer. The flag lets Do tell this case from other write errors.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > t->cap) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, n);
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // Each response (a 100 Continue included) starts with its status line;
  // the last one seen is the answer's.
  if (line.starts_with("HTTP/")) {
    t->status_line = std::string(line);
    t->headers.clear();
    return n;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped here. Only the first colon
  // splits, so a value such as "a:80" stays whole.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return n;
}

// "HTTP/1.1 401 Unauthorized\r\n" -> "401 Unauthorized".
std::string StatusText(std::string_view line, long status) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const auto space = line.find(' ');
  // Without a space there is no text to cut out, so the number stands in.
  if (space == std::string_view::npos) return fmt::format("{}", status);
  line.remove_prefix(space + 1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return std::string(line);
}

// The word that opens Do's error messages, as in: Post "address": context canceled.
std::string MethodWord(std::string_view method) {
  if (method == "POST") return "Post";
  if (method == "GET") return "Get";
  return std::string(method);
}

// Frees a header list on every way out.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) {
    // A failed append returns null and leaves the list as it was; keeping the old pointer means it
    // can still be freed.
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  }
};

}  // namespace

// Must run before the first easy handle is made, as the constructor does; call_once keeps clients
// built on several threads from initialising libcurl together.
void InitHttpClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpClient::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // libcurl writes messages here during transfers, so the buffer has to live as long as the easy
  // handle.
  char error[CURL_ERROR_SIZE] = {};
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), handles_(new Handles) {
  InitHttpClientLibrary();
  handles_->easy = curl_easy_init();
  handles_->multi = curl_multi_init();
  CURL* e = handles_->easy;
  // Construction does not fail; Do checks both handles and reports the error on each request.
  if (e == nullptr) return;
  // Keeps libcurl from using signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, handles_->error);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned to the caller as an ordinary response.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  if (options_.timeout.count() > 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count();
    // libcurl takes 0 as no timeout, so a positive timeout below one millisecond, which the cast
    // cuts to 0, is raised to 1.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }
  // Setting this option turns on libcurl's cookie engine, which then keeps cookies on the easy
  // handle from one request to the next.
  if (options_.cookies) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  if (!options_.unix_socket_path.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket_path.c_str());
  }
  if (!options_.username.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, options_.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, options_.password.c_str());
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
}

HttpClient::~HttpClient() = default;

base::Result<HttpResponse> HttpClient::Get(std::string url, std::stop_token stop) {
  HttpRequest request;
  request.url = std::move(url);
  return Do(request, std::move(stop));
}

base::Result<HttpResponse> HttpClient::Post(std::string url, std::string content_type, std::string body,
                                            std::stop_token stop) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", std::move(content_type)});
  request.body = std::move(body);
  return Do(request, std::move(stop));
}

base::Result<HttpResponse> HttpClient::Do(const HttpRequest& request, std::stop_token stop) {
  const auto fail = [&](std::string_view reason) {
    return base::MakeError(fmt::format("{} \"{}\": {}", MethodWord(request.method), request.url, reason));
  };
  // Held for the whole transfer, so other requests and HasCookies wait until it ends.
  std::lock_guard lock(mu_);
  CURL* e = handles_->easy;
  CURLM* multi = handles_->multi;
  if (e == nullptr || multi == nullptr) return fail("HTTP client could not be initialised");
  if (request.method != "GET" && request.method != "POST") return fail("unsupported method");
  // Tested after taking the lock, so a request stopped while it waited its turn is not sent.
  if (stop.stop_requested()) return fail("context canceled");

  Transfer transfer;
  transfer.cap = options_.max_body_bytes;
  HeaderList headers;
  for (const auto& h : request.headers) headers.Add(h.name + ": " + h.value);
  // No "Expect: 100-continue" round trip before larger bodies.
  headers.Add("Expect:");
  // Clears the last request's message, which could otherwise be reported for this one.
  handles_->error[0] = '\0';
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  if (request.method == "POST") {
    // The explicit size allows zero bytes in the body. libcurl does not copy the body, so the
    // request must stay unchanged until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    // Also switches the reused handle back after an earlier POST.
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  curl_multi_add_handle(multi, e);
  bool cancelled = false;
  {
    // A stop wakes the poll at once instead of at its next turn.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (true) {
      if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
      // Tested after the perform step, so a transfer that has just finished counts as finished
      // even if a stop arrived.
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      // A wakeup sent between the stop test and this call is not lost: it makes this poll return
      // at once.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  // The transfer's own result arrives only as a message, which has to be read before the handle is
  // removed.
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  }
  curl_multi_remove_handle(multi, e);
  // The handle would otherwise keep pointing to the header list, which is freed when Do returns.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);

  if (cancelled) return fail("context canceled");
  // Comes before the general check, because libcurl reports an exceeded cap only as a write error.
  if (transfer.too_large) return base::MakeError(std::string(kResponseTooLarge));
  if (result != CURLE_OK) {
    return fail(handles_->error[0] != '\0' ? handles_->error : curl_easy_strerror(result));
  }
  HttpResponse response;
  // Fetched before StatusText, which falls back on the number.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  response.status_text = StatusText(transfer.status_line, response.status);
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  return response;
}

bool HttpClient::HasCookies() {
  std::lock_guard lock(mu_);
  if (handles_->easy == nullptr) return false;
  curl_slist* cookies = nullptr;
  // libcurl allocates this list for the caller, who must free it; it stays null when there are no
  // cookies.
  curl_easy_getinfo(handles_->easy, CURLINFO_COOKIELIST, &cookies);
  const bool any = cookies != nullptr;
  curl_slist_free_all(cookies);
  return any;
}

}  // namespace velkarin::platform
