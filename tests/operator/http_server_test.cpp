// The status server's answers, reached without a socket: routing, the JSON
// layouts and the show line cut from the raw target.
#include "operator/http/http_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/commands/daemon_commands.h"
#include "core/logging/status_registers.h"
#include "operator/http/request_target.h"

namespace velkarin::operators::http {
namespace {

core::HttpConfig Settings(bool cli_show) {
  core::HttpConfig settings;
  settings.bind_host = "127.0.0.1";
  settings.bind_port = 8088;
  settings.cli_show_enable = cli_show;
  return settings;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::RegisterDaemonCommands(registry_, "9.9.9");
    registry_.RegisterCommand({{"set", "thing"}, [](const auto&, core::Broadcast*) { return std::string("done"); }});
    core::SetHTTPTimeSourcesStatus({});
    core::SetHTTPUMT({});
  }
  discipline::servo::GroupOffset Count(const std::string& group) {
    asked_.push_back(group);
    discipline::servo::GroupOffset answer;
    answer.NumberOfSources = 3;
    answer.MinOffset = -120;
    answer.MaxOffset = 450;
    return answer;
  }
  HttpServer Server(bool cli_show) {
    return HttpServer(Settings(cli_show), registry_, [this](const std::string& g) { return Count(g); });
  }
  core::CommandRegistry registry_;
  std::vector<std::string> asked_;
};

TEST_F(HttpServerTest, PathsAnswerWithTheirStatusTypeAndBody) {
  const HttpServer server = Server(true);
  const std::string version = core::ShowVersion("9.9.9")({}, nullptr);
  struct Case {
    std::string path, target;
    int status;
    std::string type, body, location;
  };
  const std::vector<Case> cases = {
      {"/status", "/status", 200, "text/plain; charset=utf-8", "null\n", ""},
      {"/umt", "/umt", 200, "text/plain; charset=utf-8", "{\n\t\"masters\": null\n}\n", ""},
      {"/group/offset", "/group/offset?x=1", 301, "text/html; charset=utf-8",
       "<a href=\"/group/offset/?x=1\">Moved Permanently</a>.\n\n", "/group/offset/?x=1"},
      {"/group/offset/g1", "/group/offset/g1", 200, "application/json",
       "{\n  \"group\": \"g1\",\n  \"sources\": 3,\n  \"min_offset\": -120,\n  \"max_offset\": 450,\n"
       "  \"uptime\": 0,\n  \"error\": \"\"\n}",
       ""},
      {"/cli/show/version", "/cli/show/version", 200, "text/plain; charset=utf-8", version + "\n", ""},
      {"/cli/show/ptp peers", "/cli/show/ptp%20peers", 200, "text/plain; charset=utf-8", "Unknown Command\n", ""},
      {"/cli/show/set/thing", "/cli/show/set/thing", 200, "text/plain; charset=utf-8", "Unknown Command\n", ""},
      {"/cli/show", "/cli/show", 301, "text/html; charset=utf-8",
       "<a href=\"/cli/show/\">Moved Permanently</a>.\n\n", "/cli/show/"},
      {"/status/", "/status/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/", "/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    const Answer a = server.Serve(c.path, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.content_type, c.type) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_EQ(a.location, c.location) << c.target;
  }
}

TEST_F(HttpServerTest, GroupNameIsTheRawFourthPartAndMayBeEmpty) {
  const HttpServer server = Server(false);
  server.Serve("/group/offset/", "/group/offset/");
  server.Serve("/group/offset/a b/c", "/group/offset/a%20b/c?q");
  EXPECT_EQ(asked_, (std::vector<std::string>{"", "a%20b"}));
}

TEST_F(HttpServerTest, TextsPostedWhileTheRequestIsOpenComeBeforeTheAnswer) {
  // The request's queue has no room: a post waits for the request's reader.
  registry_.RegisterCommand({{"show", "news"}, [](const auto&, core::Broadcast* b) {
                               b->Send("first", std::stop_token());
                               b->Send("second", std::stop_token());
                               return std::string("answer");
                             }});
  const HttpServer server = Server(true);
  EXPECT_EQ(server.Serve("/cli/show/news", "/cli/show/news").body, "first\nsecond\nanswer\n");
}

TEST_F(HttpServerTest, CliShowIsNotFoundUnlessEnabled) {
  const HttpServer server = Server(false);
  EXPECT_EQ(server.Serve("/cli/show/version", "/cli/show/version").status, 404);
  EXPECT_EQ(server.Serve("/cli/show", "/cli/show").status, 404);
}

TEST_F(HttpServerTest, FilledRegistersAnswerTabIndentedRecords) {
  setenv("TZ", "UTC", 1);
  tzset();
  core::TimeSourceLogEntry entry;
  entry.Source = "ntp://10.0.0.1";
  entry.LogSource = "a<b";
  entry.Protocol = "ntp";
  entry.Type = "primary";
  entry.Offset = -42;
  entry.LocalTs = base::WallTime::FromUnixNanos(1'700'000'000'123'456'789);
  core::SetHTTPTimeSourcesStatus({entry});
  core::UnicastMaster master;
  master.SrcIP = "10.0.0.2";
  master.BestMaster = true;
  core::SetHTTPUMT({master});

  const HttpServer server = Server(false);
  const std::string status = server.Serve("/status", "/status").body;
  EXPECT_EQ(status,
            "[\n\t{\n\t\t\"source\": \"ntp://10.0.0.1\",\n\t\t\"log_name\": \"a\\u003cb\",\n\t\t\"protocol\": \"ntp\",\n"
            "\t\t\"priority\": \"primary\",\n\t\t\"offset_ns\": -42,\n\t\t\"path_delay_ns\": 0,\n\t\t\"ema_ns\": 0,\n"
            "\t\t\"rms_ns\": 0,\n\t\t\"monitor_only\": false,\n\t\t\"filtered\": false,\n"
            "\t\t\"update_time\": \"2023-11-14T22:13:20.123456789Z\",\n\t\t\"peer_identity\": null\n\t}\n]\n");
  const std::string umt = server.Serve("/umt", "/umt").body;
  EXPECT_EQ(umt.substr(0, 45), "{\n\t\"masters\": [\n\t\t{\n\t\t\t\"src_ip\": \"10.0.0.2\",\n");
  EXPECT_NE(umt.find("\"is_master\": true"), std::string::npos) << umt;
}

TEST(RequestTarget, CuttingFollowsTheSlashes) {
  struct Case {
    std::string target;
    std::optional<std::string> group;
    std::string show;
  };
  const std::vector<Case> cases = {
      {"/group/offset", std::nullopt, "offset"},
      {"/group/offset/", "", "offset "},
      {"/cli/show/ptp/peers", "ptp", "show ptp peers"},
      {"/cli/show//x", "", "show  x"},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GroupFromTarget(c.target), c.group) << c.target;
    EXPECT_EQ(ShowLineFromTarget(c.target), c.show) << c.target;
  }
}

}  // namespace
}  // namespace velkarin::operators::http
