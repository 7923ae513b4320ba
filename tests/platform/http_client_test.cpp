#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "framework/support/temp_dir.h"
#include "http/stand_in_server.h"
#include "http/test_pki.h"

namespace velkarin::platform {
namespace {

using fixtures::StandInRequest;
using fixtures::StandInResponse;
using fixtures::StandInServer;
using namespace std::chrono_literals;

std::string Url(const StandInServer& server, const std::string& path, const std::string& scheme = "http",
                const std::string& host = "127.0.0.1") {
  return scheme + "://" + host + ":" + std::to_string(server.Port()) + path;
}

StandInResponse Answer(int status, std::string reason, std::string body) {
  StandInResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, GetAndPostCarryMethodHeadersAndBodyAndReturnStatusAndBody) {
  StandInServer server([](const StandInRequest& req) {
    if (req.method == "POST") return Answer(201, "Created", "got " + req.body);
    return Answer(404, "Not Found", "none here");
  });
  ASSERT_TRUE(server.ListenTcp());
  HttpClient client;

  auto got = client.Get(Url(server, "/a?b=c"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->status_text, "404 Not Found");
  EXPECT_EQ(got->body, "none here");

  HttpRequest post;
  post.method = "POST";
  post.url = Url(server, "/command-api");
  post.headers = {{"Content-Type", "application/json"}, {"X-Extra", "1"}};
  post.body = std::string(5000, 'x');  // large enough that curl would otherwise ask to continue
  auto posted = client.Do(post);
  ASSERT_TRUE(posted.ok()) << posted.error();
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "got " + post.body);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/a?b=c");
  EXPECT_EQ(requests[0].Header("authorization"), "");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].Header("content-type"), "application/json");
  EXPECT_EQ(requests[1].Header("x-extra"), "1");
  EXPECT_EQ(requests[1].Header("expect"), "");
}

TEST(HttpClient, RedirectsAreReturnedNotFollowed) {
  StandInServer server([](const StandInRequest&) {
    auto r = Answer(302, "Found", "");
    r.headers.push_back({"Location", "/login"});
    return r;
  });
  ASSERT_TRUE(server.ListenTcp());
  HttpClient client;
  auto got = client.Get(Url(server, "/status"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->status, 302);
  ASSERT_FALSE(got->headers.empty());
  EXPECT_EQ(got->headers[0].name, "Location");
  EXPECT_EQ(got->headers[0].value, "/login");
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(HttpClient, BasicCredentialsTravelInTheHeaderWhateverTheyHold) {
  StandInServer server([](const StandInRequest&) { return Answer(200, "OK", "{}"); });
  ASSERT_TRUE(server.ListenTcp());
  HttpClientOptions options;
  options.username = "admin";
  options.password = "p@ss:w/rd";
  HttpClient client(options);
  auto got = client.Get(Url(server, "/x"));
  ASSERT_TRUE(got.ok()) << got.error();
  // base64("admin:p@ss:w/rd")
  EXPECT_EQ(server.Requests().at(0).Header("authorization"), "Basic YWRtaW46cEBzczp3L3Jk");
}

TEST(HttpClient, ErrorsNameTheMethodAndUrl) {
  StandInServer server([](const StandInRequest&) { return Answer(200, "OK", ""); });
  ASSERT_TRUE(server.ListenTcp());
  const std::string url = Url(server, "/gone");
  server.Stop();
  HttpClient client;
  auto got = client.Post(url, "application/json", "{}");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().rfind("Post \"" + url + "\": ", 0), 0u) << got.error();

  auto bad_scheme = client.Get("file:///etc/passwd");
  ASSERT_FALSE(bad_scheme.ok());
  EXPECT_EQ(bad_scheme.error().rfind("Get \"file:///etc/passwd\": ", 0), 0u) << bad_scheme.error();
}

TEST(HttpClient, WholeRequestLimitEndsASlowAnswer) {
  StandInServer server([](const StandInRequest&) {
    auto r = Answer(200, "OK", "late");
    r.delay = 3s;
    return r;
  });
  ASSERT_TRUE(server.ListenTcp());
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  HttpClient client(options);
  const auto start = std::chrono::steady_clock::now();
  auto got = client.Get(Url(server, "/slow"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST(HttpClient, StopEndsAHangingRequestAtOnce) {
  StandInServer server([](const StandInRequest&) {
    StandInResponse r;
    r.hang = true;
    return r;
  });
  ASSERT_TRUE(server.ListenTcp());
  HttpClient client;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string url = Url(server, "/hang");
  auto got = client.Get(url, stop.get_token());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Get \"" + url + "\": context canceled");
  EXPECT_LT(took, 1s);

  // A stop that has already fired sends nothing.
  const auto before = server.RequestCount();
  auto again = client.Get(url, stop.get_token());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(server.RequestCount(), before);
}

TEST(HttpClient, CookieStoreKeepsWhatTheServerSets) {
  StandInServer server([](const StandInRequest& req) {
    auto r = Answer(200, "OK", req.Header("cookie"));
    if (req.target == "/login") r.headers.push_back({"Set-Cookie", "session=abc123; Path=/"});
    return r;
  });
  ASSERT_TRUE(server.ListenTcp());
  for (bool cookies : {true, false}) {
    SCOPED_TRACE(cookies);
    HttpClientOptions options;
    options.cookies = cookies;
    HttpClient client(options);
    EXPECT_FALSE(client.HasCookies());
    ASSERT_TRUE(client.Post(Url(server, "/login"), "application/json", "{}").ok());
    auto got = client.Get(Url(server, "/status"));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->body, cookies ? "session=abc123" : "");
    EXPECT_EQ(client.HasCookies(), cookies);
  }
}

TEST(HttpClient, UnixSocketCarriesTheRequest) {
  const framework::TempDir dir;
  const std::string path = (dir.path() / "api.sock").string();
  StandInServer server([](const StandInRequest& req) { return Answer(200, "OK", req.target); });
  ASSERT_TRUE(server.ListenUnix(path));
  HttpClientOptions options;
  options.unix_socket_path = path;
  HttpClient client(options);
  auto got = client.Post("http://localhost/command-api", "application/json", "{}");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->body, "/command-api");
  EXPECT_EQ(server.Requests().at(0).Header("host"), "localhost");
}

TEST(HttpClient, BodyCapRefusesLongerAnswers) {
  const std::size_t cap = 1000;
  StandInServer server([&](const StandInRequest& req) {
    return Answer(200, "OK", std::string(req.target == "/fits" ? cap : cap + 1, 'a'));
  });
  ASSERT_TRUE(server.ListenTcp());
  HttpClientOptions options;
  options.max_body_bytes = cap;
  HttpClient client(options);
  auto fits = client.Get(Url(server, "/fits"));
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits->body.size(), cap);
  auto over = client.Get(Url(server, "/over"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kResponseTooLarge);

  EXPECT_EQ(HttpClientOptions{}.max_body_bytes, 1u << 20);
}

TEST(HttpClient, TlsVerifiesChainAndHostName) {
  const framework::TempDir temp;
  const std::string dir = temp.path().string();
  const auto pki = fixtures::MakeTestPki(dir + "/good");
  const auto stranger = fixtures::MakeTestPki(dir + "/stranger", "Some Other CA");
  const auto misnamed = fixtures::MakeTestPki(dir + "/misnamed", "Velkarin Test CA", "DNS:elsewhere.example");
  ASSERT_FALSE(pki.ca_file.empty());
  ASSERT_FALSE(stranger.ca_file.empty());
  ASSERT_FALSE(misnamed.ca_file.empty());
  const auto ok = [](const StandInRequest&) { return Answer(200, "OK", "secure"); };

  StandInServer good(ok);
  ASSERT_TRUE(good.ListenTcp(0, &pki.server));
  StandInServer wrong_name(ok);
  ASSERT_TRUE(wrong_name.ListenTcp(0, &misnamed.server));

  HttpClientOptions trusting;
  trusting.ca_file = pki.ca_file;
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    HttpClient client(trusting);
    auto got = client.Get(Url(good, "/", "https", host));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->body, "secure");
  }

  HttpClientOptions other;
  other.ca_file = stranger.ca_file;
  EXPECT_FALSE(HttpClient(other).Get(Url(good, "/", "https")).ok());
  EXPECT_FALSE(HttpClient().Get(Url(good, "/", "https")).ok());  // the system's CAs do not know it

  HttpClientOptions misnamed_ca;
  misnamed_ca.ca_file = misnamed.ca_file;
  EXPECT_FALSE(HttpClient(misnamed_ca).Get(Url(wrong_name, "/", "https", "localhost")).ok());
  EXPECT_EQ(good.RequestCount(), 2u);
  EXPECT_EQ(wrong_name.RequestCount(), 0u);
}

}  // namespace
}  // namespace velkarin::platform
