// The bridge's proxy client against a real HTTP server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "gnss/osnma/trust_bridge.h"
#include "http/test_pki.h"
#include "osnma_proxy/osnma_proxy.h"
#include "support/osnma_json.h"

namespace velkarin::gnss::osnma {
namespace {

using fixtures::OsnmaProxy;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Replaces only the HTTP getter of the default environment. An empty ca_file names no certificate
// authority of its own, which is what the plain HTTP tests use.
std::shared_ptr<TrustBridge> BridgeFor(const std::string& url, base::Duration timeout = 2 * base::kSecond,
                                       std::string ca_file = {}) {
  Config c = DefaultConfig();
  c.ProxyURL = url;
  c.HTTPTimeout = timeout;
  BridgeEnvironment env = DefaultBridgeEnvironment();
  env.get = HttpProxyGet(std::move(ca_file));
  return *NewTrustBridge(c, core::Logger("OSNMA/TrustBridge"), env);
}

TEST(OsnmaProxyClient, StatusRules) {
  OsnmaProxy proxy;
  ASSERT_TRUE(proxy.Listening());
  auto bridge = BridgeFor(proxy.Url());

  proxy.SetAnchor(OsnmaProxy::Json(testing::AnchorJson(3)));
  auto anchor = bridge->fetchLatestTrustAnchor({});
  ASSERT_TRUE(anchor.ok()) << anchor.error();
  ASSERT_TRUE(anchor->has_value());
  EXPECT_EQ((*anchor)->Version, 3);
  EXPECT_EQ((*anchor)->PKID, std::optional<std::int64_t>(7));

  // A 404 means that the proxy has no record: the fetch succeeds with an empty optional, which
  // callers must tell apart from an error.
  proxy.SetAnchor(OsnmaProxy::NotFound());
  anchor = bridge->fetchLatestTrustAnchor({});
  ASSERT_TRUE(anchor.ok());
  EXPECT_FALSE(anchor->has_value());

  proxy.SetTrustedTime(OsnmaProxy::Status(500, "Internal Server Error", "database down"));
  EXPECT_EQ(bridge->fetchLatestTrustedTime({}).error(), "unexpected status 500: database down");
  // The redirect isn't followed but reported like any other unexpected status; with no body, the
  // message ends right after the colon and space.
  proxy.SetTrustedTime(OsnmaProxy::Status(302, "Found"));
  EXPECT_EQ(bridge->fetchLatestTrustedTime({}).error(), "unexpected status 302: ");

  proxy.SetTrustedTime(OsnmaProxy::Json("<html>hello</html>"));
  EXPECT_EQ(bridge->fetchLatestTrustedTime({}).error(), "failed to decode response: invalid JSON");
  proxy.SetTrustedTime(OsnmaProxy::Json(R"({"accuracy_seconds":"two"})"));
  EXPECT_EQ(bridge->fetchLatestTrustedTime({}).error(),
            "failed to decode response: json: cannot unmarshal string into field \"accuracy_seconds\" of type integer");

  // 2 << 20 is 2,097,152 blanks, 2 MiB. The expected error is about size and not about invalid
  // JSON, so the limit applies before decoding.
  proxy.SetAnchor(OsnmaProxy::Json(std::string(2 << 20, ' ')));
  const auto big = bridge->fetchLatestTrustAnchor({});
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().find("response too large"), std::string::npos) << big.error();

  for (const auto& r : proxy.Requests()) EXPECT_EQ(r.method, "GET");
}

TEST(OsnmaProxyClient, TheAddressIsUsedExactlyAsConfigured) {
  OsnmaProxy proxy;
  // The client appends a path that begins with a slash and doesn't normalize the result, so a
  // configured trailing slash produces the double slash expected below.
  auto bridge = BridgeFor(proxy.Url() + "/");
  (void)bridge->fetchLatestTrustAnchor({});
  (void)bridge->fetchLatestTrustedTime({});
  const auto requests = proxy.Requests();
  // Stops the test here if a request is absent, because the next lines index both entries.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "//api/v1/osnma/trust-anchors/latest");
  EXPECT_EQ(requests[1].target, "//api/v1/osnma/trusted-time/latest");
}

TEST(OsnmaProxyClient, ASlowAnswerFailsAtTheTimeLimit) {
  OsnmaProxy proxy;
  auto slow = OsnmaProxy::Json(testing::AnchorJson(1));
  slow.delay = 3s;
  proxy.SetAnchor(slow);
  // The limit of 500 ms is well below the 3 s delay, and the 2 s bound lies between them, so
  // waiting for the full answer would fail the test.
  auto bridge = BridgeFor(proxy.Url(), 500 * base::kMillisecond);
  const auto start = Clock::now();
  EXPECT_FALSE(bridge->fetchLatestTrustAnchor({}).ok());
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(OsnmaProxyClient, CancellingEndsARequestInProgress) {
  OsnmaProxy proxy;
  auto hang = OsnmaProxy::Json("{}");
  hang.hang = true;
  proxy.SetAnchor(hang);
  // With a 30 s limit, the timeout can't be what ends the request within 1200 ms; only the
  // cancellation after 200 ms can.
  auto bridge = BridgeFor(proxy.Url(), 30 * base::kSecond);
  std::stop_source cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.request_stop();
  });
  const auto start = Clock::now();
  const auto r = bridge->fetchLatestTrustAnchor(Context{cancel.get_token()});
  EXPECT_LT(Clock::now() - start, 1200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("context canceled"), std::string::npos) << r.error();
}

TEST(OsnmaProxyClient, HttpsTrustsOnlyItsCertificateAuthority) {
  // The process id keeps test processes that run at the same time from sharing a certificate
  // directory.
  const std::string dir = "/tmp/velkarin-osnma-" + std::to_string(::getpid());
  const auto pki = fixtures::MakeTestPki(dir);
  ASSERT_FALSE(pki.ca_file.empty());
  OsnmaProxy proxy(&pki.server);
  ASSERT_TRUE(proxy.Listening());
  proxy.SetAnchor(OsnmaProxy::Json(testing::AnchorJson(5)));

  auto trusted = BridgeFor(proxy.Url("localhost"), 5 * base::kSecond, pki.ca_file);
  const auto ok = trusted->fetchLatestTrustAnchor({});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)->Version, 5);

  // Same server, answer and time limit as before; only the authority file is left out, so the
  // failure comes from certificate checking.
  auto untrusted = BridgeFor(proxy.Url("localhost"), 5 * base::kSecond);
  EXPECT_FALSE(untrusted->fetchLatestTrustAnchor({}).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velkarin::gnss::osnma
