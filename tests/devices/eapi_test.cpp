/*
 * These tests take the eAPI client from choosing a transport to decoded records. The table tests
 * check URLs, defaults, timeouts, handle errors, request text and type errors without a switch.
 * The EapiCallTest cases start an EapiSwitch, open a node with Connect, take a handle from it,
 * queue two commands and let Call send them. Call fills the caller's records through pointers, so
 * those must stay alive until it returns, and it leaves the queue empty on success as well as on
 * failure. The last test checks the lookup tables and regular expressions for switch
 * configuration.
 */
#include "devices/eapi/eapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "devices/eapi/module.h"
#include "eapi_switch/eapi_switch.h"
#include "framework/support/temp_dir.h"
#include "http/test_pki.h"

namespace velkarin::devices::eapi {
namespace {

using fixtures::EapiSwitch;

// The request id is expected to be this process's id as text, so tests hand this string to
// ExpectId before calling.
const std::string kPid = std::to_string(::getpid());

// The cast is to a reference, so a different entity type throws std::bad_cast and fails the test
// instead of giving a null pointer. The result borrows from the unique_ptr and must not outlive
// it.
EapiConnection& AsConnection(const std::unique_ptr<EapiConnectionEntity>& e) {
  return dynamic_cast<EapiConnection&>(*e);
}

// Prints the problems the switch noted for a request. An empty call list passes too, so a test has
// to prove by other means that a request arrived.
void ExpectCleanCalls(const EapiSwitch& sw) {
  for (const auto& call : sw.Calls()) {
    EXPECT_TRUE(call.problems.empty()) << ::testing::PrintToString(call.problems);
  }
}

TEST(EapiConnectionTest, TransportTableDefaultsAndRefusals) {
  struct Case {
    std::string transport, host, user;
    int port;
    std::string want_transport, want_url, want_user;
  };
  // A port of 0 or below selects the transport's own default: http with -1 becomes 80, while 8443
  // is kept. Empty text falls back to https, localhost and admin. An IPv6 host is put in brackets
  // so that its colons can't be confused with the one before the port, giving [fe80::1]:80. The
  // line end after "ops" is cut off.
  const Case cases[] = {
      {"", "", "", 0, "https", "https://localhost:443/command-api", "admin"},
      {"http", "sw1", "ops", 0, "http", "http://sw1:80/command-api", "ops"},
      {"http", "sw1", "ops", -1, "http", "http://sw1:80/command-api", "ops"},
      {"http", "sw1", "ops", 8443, "http", "http://sw1:8443/command-api", "ops"},
      {"https", "10.0.0.1", "", 0, "https", "https://10.0.0.1:443/command-api", "admin"},
      {"http_local", "", "", 0, "http_local", "http_local://localhost:8080/command-api", "admin"},
      {"http", "fe80::1", "", 0, "http", "http://[fe80::1]:80/command-api", "admin"},
      {"http", "", "ops\n", 0, "http", "http://localhost:80/command-api", "ops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport + "/" + c.host);
    auto conn = Connection(c.transport, c.host, c.user, "pw", c.port);
    // ASSERT leaves the test here on failure, which keeps the dereference below from touching a
    // result that holds no connection.
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto& e = AsConnection(*conn);
    EXPECT_EQ(e.transport(), c.want_transport);
    EXPECT_EQ(e.getURL(), c.want_url);
    EXPECT_EQ(e.username(), c.want_user);
    EXPECT_EQ(e.timeout(), 60u);
    EXPECT_EQ(e.Error(), "");
  }
  // An unknown transport is refused when the connection is made, before any request, and the error
  // repeats the name as given.
  auto ssh = Connection("ssh", "sw1", "", "", 22);
  ASSERT_FALSE(ssh.ok());
  EXPECT_EQ(ssh.error(), "Invalid transport specified: ssh");
  EXPECT_FALSE(Connect("HTTPS", "sw1", "", "", 0).ok());  // names match exactly

  ASSERT_EQ(EapiTransports().size(), 4u);
  EXPECT_FALSE(EapiTransports()[0].default_port.has_value());  // the socket has none
}

// The limit is the largest 16-bit value: 65535 is kept, 65536 falls back to 60. Zero is not
// treated as "use the default" and is stored as it is.
TEST(EapiConnectionTest, SetTimeoutTakesSixtyFromSixtyFiveThousandFiveHundredThirtySixUp) {
  auto conn = Connection("http", "sw1", "", "", 0);
  ASSERT_TRUE(conn.ok());
  auto& e = AsConnection(*conn);
  // The first element spells out the pair type, and the braced ones after it take that type. A
  // list beginning with a bare brace would give the compiler nothing to deduce from.
  for (auto [given, want] : {std::pair<std::uint32_t, std::uint32_t>{5, 5}, {65535, 65535}, {65536, 60},
                             {4'000'000'000u, 60}, {0, 0}}) {
    e.SetTimeout(given);
    EXPECT_EQ(e.timeout(), want) << given;
  }
}

// Creating an http_local connection succeeds, and the refusal comes from Execute. The base class
// gives the same answer when used directly, so a transport without its own Execute reports this
// error rather than seeming to work.
TEST(EapiConnectionTest, HttpLocalAndTheBaseAreNotImplemented) {
  auto local = Connection("http_local", "", "", "", 0);
  ASSERT_TRUE(local.ok());
  auto executed = (*local)->Execute({"show ptp"}, "json");
  EXPECT_EQ(executed.status.error(), "Not Currently Implemented");
  EapiConnection base("http", "sw1", 80);
  EXPECT_EQ(base.Execute({"show ptp"}, "json").status.error(), "Not Currently Implemented");
}

TEST(EapiHandleTest, HandleChecksEncodingsAndStickyErrors) {
  // Connect succeeds without a listener, as the failing transport test shows with a stopped port,
  // so the checks in this test need no switch.
  auto node = Connect("http", "127.0.0.1", "", "", 1);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(GetHandle(nullptr, "json").error(), "Invalid node");
  EXPECT_EQ(GetHandle(node->get(), "xml").error(), "Invalid encoding specified: xml");
  auto upper = GetHandle(node->get(), "JSON");
  ASSERT_TRUE(upper.ok());
  // The encoding is matched without regard to case, but the handle keeps the caller's spelling.
  EXPECT_EQ(upper->encoding, "JSON");

  EXPECT_EQ(checkHandle(nullptr).error(), "Invalid EapiReqHandle");
  // A default-made handle belongs to no node, and adding and calling both report that before doing
  // anything else.
  EapiReqHandle orphan;
  EXPECT_EQ(checkHandle(&orphan).error(), "No connection");
  EXPECT_EQ(AddCommandStr(&orphan, "show ptp", nullptr).error(), "No connection");
  EXPECT_EQ(Call(&orphan).error(), "No connection");

  auto handle = GetHandle(node->get(), "json");
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(AddCommandStr(&*handle, "", nullptr).error(), "Invalid null Command string");
  // The error sticks: nothing more is queued or sent.
  EXPECT_EQ(Call(&*handle).error(), "Invalid null Command string");
  EXPECT_EQ(Call(&*handle).error(), "Invalid null Command string");

  auto full = GetHandle(node->get(), "json");
  ASSERT_TRUE(full.ok());
  // Fills the queue to exactly 64. The 65th command is refused, and because that error sticks to
  // the handle, Call refuses as well and the 64 valid commands are not sent.
  for (std::size_t i = 0; i < kMaxCommands; ++i) ASSERT_TRUE(AddCommandStr(&*full, "show clock", nullptr).ok());
  EXPECT_EQ(AddCommandStr(&*full, "show clock", nullptr).error(), "Limit of 64 commands reached for AddCommand");
  EXPECT_EQ(Call(&*full).error(), "Limit of 64 commands reached for AddCommand");
}

TEST(EapiRequestTest, MembersInOrderWithTheIdAsText) {
  EXPECT_EQ(BuildRequest({"show ptp", "show hostname"}, "json", "4242"),
            R"({"jsonrpc":"2.0","method":"runCmds","params":{"version":1,"cmds":["show ptp","show hostname"],)"
            R"("format":"json"},"id":"4242"})");
  EXPECT_EQ(BuildRequest({"show \"x\" <y>"}, "text", "1"),
            R"({"jsonrpc":"2.0","method":"runCmds","params":{"version":1,"cmds":["show \"x\" \u003cy\u003e"],)"
            R"("format":"text"},"id":"1"})");
}

// The good answer covers text, integer, real and map members. The bad ones each break one type and
// check the full error text.
TEST(EapiDecodeTest, TypedRecordsAndTheirTypeErrors) {
  ShowPTP ptp;
  ASSERT_TRUE(ptp.Decode(EapiSwitch::DefaultShowPtp()).ok());
  EXPECT_EQ(ptp.PtpMode, "ptpBoundaryClock");
  EXPECT_EQ(ptp.PtpClockSummary.ClockIdentity, "0x00:1C:73:ff:fe:00:00:01");
  EXPECT_EQ(ptp.PtpClockSummary.OffsetFromMaster, -12);
  EXPECT_EQ(ptp.PtpClockSummary.MeanPathDelay, 345);
  EXPECT_EQ(ptp.PtpClockSummary.NumberOfMasterPorts, 3);
  EXPECT_DOUBLE_EQ(ptp.PtpClockSummary.Skew, 1.0000021);
  ASSERT_EQ(ptp.PtpIntfSummaries.size(), 2u);
  EXPECT_EQ(ptp.PtpIntfSummaries["Ethernet1"].PortState, "psSlave");

  struct Case {
    const char* json;
    const char* error;
  };
  // An integer member refuses fractions and values beyond int64: 9223372036854775808 is one above
  // the maximum. The error names the record type and the member as spelled in the JSON, and a
  // number is printed in normalized form, so 1e30 appears as 1e+30. When the whole answer has the
  // wrong type there is no member to name, and only the record type is given.
  const Case cases[] = {
      {R"({"ptpClockSummary": {"clockIdentity": 7}})",
       "json: cannot unmarshal number 7 into field PtpClockSummary.clockIdentity of type string"},
      {R"({"ptpClockSummary": {"offsetFromMaster": 1e30}})",
       "json: cannot unmarshal number 1e+30 into field PtpClockSummary.offsetFromMaster of type int64"},
      {R"({"ptpClockSummary": {"offsetFromMaster": 9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into field PtpClockSummary.offsetFromMaster of type int64"},
      {R"({"ptpClockSummary": {"offsetFromMaster": 1.5}})",
       "json: cannot unmarshal number 1.5 into field PtpClockSummary.offsetFromMaster of type int64"},
      {R"({"ptpIntfSummaries": []})", "json: cannot unmarshal array into field ShowPTP.ptpIntfSummaries of type map"},
      {R"({"ptpIntfSummaries": {"Ethernet1": {"portState": true}}})",
       "json: cannot unmarshal bool into field PtpIntf.portState of type string"},
      {R"("show ptp")", "json: cannot unmarshal string into value of type ShowPTP"},
  };
  for (const auto& c : cases) {
    ShowPTP p;
    auto st = p.Decode(nlohmann::json::parse(c.json));
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_EQ(st.error(), c.error);
  }
  // The lowest int64 value still fits, so the range check must not simply negate the maximum. The
  // changed letter case also shows that member names are matched without regard to case.
  ShowPTP low;
  ASSERT_TRUE(low.Decode(nlohmann::json::parse(R"({"ptpclocksummary": {"OFFSETFROMMASTER": -9223372036854775808}})")).ok());
  EXPECT_EQ(low.PtpClockSummary.OffsetFromMaster, INT64_MIN);
}

// A switch stand-in per transport; the calls go through the real client.
class EapiCallTest : public ::testing::Test {
 protected:
  // The two commands every call here sends, and how the call went.
  struct Shown {
    ShowPTP ptp;
    ShowHostname host;
    base::Status status;
  };
  // The handle is given the addresses of the records in shown, so both the queueing and the Call
  // have to happen before this function returns. The checks use EXPECT because ASSERT needs a
  // function that returns void.
  static Shown CallBoth(EapiReqHandle& handle) {
    Shown shown;
    EXPECT_TRUE(AddCommand(&handle, &shown.ptp).ok());
    EXPECT_TRUE(AddCommand(&handle, &shown.host).ok());
    shown.status = Call(&handle);
    return shown;
  }
  // Each test gets a new switch, which answers nothing until one of its Listen methods has been
  // called.
  EapiSwitch sw;
};

TEST_F(EapiCallTest, HttpCallDecodesBothCommandsAndTheSwitchFindsNothingWrong) {
  ASSERT_TRUE(sw.ListenHttp());
  // The password holds a colon, an at sign and a slash, which have a meaning of their own inside a
  // URL, so it has to reach the switch unharmed. The line ends added in the Connect call below
  // must be gone by then.
  sw.ExpectCredentials("ops", "s3cr:t@/x");
  sw.ExpectId(kPid);
  auto node = Connect("http", "127.0.0.1", "ops\r\n", "s3cr:t@/x\n", sw.Port());
  ASSERT_TRUE(node.ok());
  auto handle = GetHandle(node->get(), "json");
  ASSERT_TRUE(handle.ok());
  const Shown shown = CallBoth(*handle);
  ASSERT_TRUE(shown.status.ok()) << (*node)->conn->Error();
  EXPECT_EQ(shown.host.Hostname, "sw1");
  EXPECT_EQ(shown.host.FQDN, "sw1.example.net");
  EXPECT_EQ(shown.ptp.PtpClockSummary.GmClockIdentity, "0x00:1c:73:ff:fe:00:00:02");
  // The queue has to be empty after a call, or the next one on this handle would send these
  // commands again.
  EXPECT_TRUE(handle->eapiCommands.empty());
  ASSERT_EQ(sw.Calls().size(), 1u);
  EXPECT_EQ(sw.Calls()[0].cmds, (std::vector<std::string>{"show ptp", "show hostname"}));
  EXPECT_EQ(sw.Calls()[0].format, "json");
  ExpectCleanCalls(sw);
}

// One handle serves all the cases, which shows that an error returned by Call does not stick,
// unlike one from AddCommandStr. The error member is recognized in several letter cases.
TEST_F(EapiCallTest, AnswersThatAreErrors) {
  ASSERT_TRUE(sw.ListenHttp());
  struct Case {
    EapiSwitch::Mode mode;
    std::string member;
    std::string error;
  };
  const std::string rpc = "JSON Error(1002): CLI command 1 of 2 'show bogus' failed: invalid command";
  const Case cases[] = {
      {EapiSwitch::Mode::kErrorMember, "error", rpc},
      {EapiSwitch::Mode::kErrorMember, "Error", rpc},
      {EapiSwitch::Mode::kErrorMember, "ERROR", rpc},
      {EapiSwitch::Mode::kWrongCount, "", "Number of Result entries(1) does not matchcommands sent(2)"},
      {EapiSwitch::Mode::kUnauthorized, "", "Http error: 401 Unauthorized"},
  };
  auto node = Connect("http", "127.0.0.1", "", "", sw.Port());
  ASSERT_TRUE(node.ok());
  auto handle = GetHandle(node->get(), "json");
  ASSERT_TRUE(handle.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " " + c.member);
    // The mode has to be set before the call, since it decides how the switch answers the next
    // request.
    sw.SetMode(c.mode, c.member);
    const base::Status st = CallBoth(*handle).status;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_TRUE(handle->eapiCommands.empty());
  }
  sw.SetMode(EapiSwitch::Mode::kNotJson);
  const base::Status st = CallBoth(*handle).status;
  ASSERT_FALSE(st.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message is left open.
  EXPECT_EQ(st.error().rfind("invalid JSON: ", 0), 0u) << st.error();
  EXPECT_EQ((*node)->conn->Error(), st.error());
}

TEST_F(EapiCallTest, AFailingTransportNeverFillsTheQueue) {
  ASSERT_TRUE(sw.ListenHttp());
  // The port is read while the switch is listening and kept after Stop, so the client is aimed at
  // an address where nothing answers.
  const std::uint16_t port = sw.Port();
  sw.Stop();
  auto node = Connect("http", "127.0.0.1", "", "", port);
  ASSERT_TRUE(node.ok());
  auto handle = GetHandle(node->get(), "json");
  ASSERT_TRUE(handle.ok());
  // Forty rounds of two commands make 80, more than the limit of 64. If a failed call left its
  // commands queued, the 33rd round would be refused by AddCommand instead of failing in the
  // transport.
  for (int i = 0; i < 40; ++i) {
    const base::Status st = CallBoth(*handle).status;
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("/command-api"), std::string::npos) << st.error();
    EXPECT_TRUE(handle->eapiCommands.empty());
  }
  // A new switch on the same port shows that the handle recovers, and that the first request to
  // get through carries two commands, with nothing left from the failed rounds.
  EapiSwitch back;
  ASSERT_TRUE(back.ListenHttp(port));
  const Shown shown = CallBoth(*handle);
  ASSERT_TRUE(shown.status.ok());
  EXPECT_EQ(shown.host.Hostname, "sw1");
  ASSERT_EQ(back.Calls().size(), 1u);
  EXPECT_EQ(back.Calls()[0].cmds, (std::vector<std::string>{"show ptp", "show hostname"}));
}

TEST_F(EapiCallTest, HttpsTrustsOnlyItsCa) {
  const framework::TempDir temp;
  const std::string dir = temp.path().string();
  const auto pki = fixtures::MakeTestPki(dir + "/ca");
  const auto other = fixtures::MakeTestPki(dir + "/other", "Untrusted CA");
  ASSERT_FALSE(pki.ca_file.empty());
  ASSERT_TRUE(sw.ListenHttps(pki.server));
  sw.ExpectCredentials("admin", "");  // the default user name
  // Both rounds talk to the same server and differ in the CA file alone. With the other CA the
  // call fails, and the host name stays empty because the record was not filled.
  for (const auto& [ca, ok] : {std::pair{pki.ca_file, true}, std::pair{other.ca_file, false}}) {
    ConnectionOptions options;
    options.ca_file = ca;
    auto node = Connect("https", "localhost", "", "", sw.Port(), options);
    ASSERT_TRUE(node.ok());
    auto handle = GetHandle(node->get(), "json");
    ASSERT_TRUE(handle.ok());
    const Shown shown = CallBoth(*handle);
    EXPECT_EQ(shown.status.ok(), ok);
    EXPECT_EQ(shown.host.Hostname, ok ? "sw1" : "");
  }
  // One recorded call for two attempts means that the rejected connection delivered no commands.
  EXPECT_EQ(sw.Calls().size(), 1u);
  ExpectCleanCalls(sw);
}

TEST_F(EapiCallTest, SocketTransportPostsOverItsOwnPathWithoutCredentials) {
  const framework::TempDir dir;
  const std::string path = (dir.path() / "command-api.sock").string();
  ASSERT_TRUE(sw.ListenUnix(path));
  sw.ExpectId(kPid);
  ConnectionOptions options;
  options.socket_path = path;
  // Host and port are left empty because the address comes from options.socket_path. A user and
  // password are passed although no ExpectCredentials call was made, and ExpectCleanCalls shows
  // whether the switch objected to anything.
  auto node = Connect("socket", "", "admin", "pw", 0, options);
  ASSERT_TRUE(node.ok());
  auto handle = GetHandle(node->get(), "json");
  ASSERT_TRUE(handle.ok());
  const Shown shown = CallBoth(*handle);
  ASSERT_TRUE(shown.status.ok()) << (*node)->conn->Error();
  EXPECT_EQ(shown.ptp.PtpClockSummary.ClockIdentity, "0x00:1C:73:ff:fe:00:00:01");
  ExpectCleanCalls(sw);
}

TEST(EapiModuleTest, SwitchConfigurationTables) {
  EXPECT_EQ(InterfacePrefixes().size(), 6u);
  // Two names map to the digit used in the configuration, while sha512 maps to itself. A missing
  // key makes at() throw, which fails the test.
  EXPECT_EQ(PasswordEncryptionTypes().at("md5"), "5");
  EXPECT_EQ(PasswordEncryptionTypes().at("cleartext"), "0");
  EXPECT_EQ(PasswordEncryptionTypes().at("sha512"), "sha512");

  const auto& p = RunningConfigLinePatterns();
  // One configuration line feeds three patterns, each of which picks out different groups.
  const std::string user = "username admin privilege 15 role network-admin secret sha512 $6$salt$hash";
  const struct {
    std::string_view pattern;
    std::string line;
    std::vector<std::string> groups;
  } cases[] = {
      {p.user_privilege, user, {"admin", "15"}},
      {p.user_role, user, {"admin", "network-admin"}},
      {p.user_password, user, {"admin", "sha512", "$6$salt$hash"}},
      {p.user_sshkey, "username ops sshkey ssh-ed25519 AAAAC3Nza ops@host", {"ops", "ssh-ed25519 AAAAC3Nza ops@host"}},
      {p.name, "   name uplinks", {"uplinks"}},
      {p.state, "   state suspend", {"suspend"}},
      {p.trunk_group, "   trunk group mlag-peer", {"mlag-peer"}},
      {p.vlan_number, "vlan 100", {"100"}},
  };
  for (const auto& c : cases) {
    std::smatch m;
    // std::regex can't be built from a string_view, hence the copy. The match refers into c.line,
    // which outlives it, and a search lets a pattern cover just part of the line.
    const std::regex re{std::string(c.pattern)};
    ASSERT_TRUE(std::regex_search(c.line, m, re)) << c.pattern;
    std::vector<std::string> got;
    // Group 0 is the whole match, so the captured groups start at 1.
    for (std::size_t i = 1; i < m.size(); ++i) got.push_back(m[i]);
    EXPECT_EQ(got, c.groups) << c.pattern;
  }
}

}  // namespace
}  // namespace velkarin::devices::eapi
