// A flood of bad datagrams against the agent serving NTP and listening for
// PTP: truncated NTP requests, datagrams too long for the PTP sockets,
// truncated Signalling and Signalling with TLV types nobody knows (a new one
// in each datagram). Each warning text is logged and published once, then
// once more a minute later with the count of what it held back; the port's
// counters and those counts add up to every datagram, and the server still
// answers a good request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/netns_thread.h"
#include "fixtures/ptp_bad_peer.h"
#include "fixtures/ptp_netns.h"

namespace velkarin::integration {
namespace bad_datagram_flood {

using namespace std::chrono_literals;

const char* kPeerAddress = "10.0.7.1";
const char* kAgentAddress = "10.0.7.2";

// The texts of the flood, each as its first line begins.
const char* kNtpText = "Unable to decode incoming ntp message: unexpected EOF";
const char* kTooLongText = "UDPSocket error: message too long";
const char* kCutSignallingText = "Unable to decode incoming signalling message: message too short";
const char* kUnknownTlvText = "TLV type in signalling message is not supported: ";

// A UDP socket on the address inside the namespace (a socket stays in the
// namespace it was made in, whichever thread uses it later).
int SocketIn(const std::string& ns, const std::string& ip) {
  int fd = -1;
  fixtures::RunInNamespace(ns, [&] {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &at.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(fd);
      fd = -1;
    }
  });
  return fd;
}

// Sends an NTPv4 client request every 200 ms until one is answered or the
// time is up.
bool NtpAnswers(int fd, const std::string& server, std::chrono::seconds timeout) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(123);
  inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  std::array<std::uint8_t, 48> request{};
  request[0] = 0x23;  // version 4, client
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    std::array<std::uint8_t, 512> reply{};
    if (recv(fd, reply.data(), reply.size(), 0) == 48 && (reply[0] & 0x07) == 4) return true;
  }
  return false;
}

WireHeader FromPeer(std::uint16_t sequence) {
  WireHeader h;
  h.source = {{0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x07, 0x01}, 1};
  h.sequence = sequence;
  return h;
}

// Round after round: three NTP requests, one datagram too long, one cut
// Signalling and one Signalling with a TLV type of its own.
std::vector<ScriptedDatagram> Script() {
  std::vector<ScriptedDatagram> script;
  for (std::uint16_t k = 0; k < 200; ++k) {
    for (int i = 0; i < 3; ++i) script.push_back({"ntp", 123, std::vector<std::uint8_t>(40, 0x23)});
    script.push_back({"too long", 319, std::vector<std::uint8_t>(2000, 0)});
    script.push_back({"cut signalling", 320, Cut(WireSignalling(FromPeer(k), AllPortsWire(), {}), 40)});
    script.push_back({"unknown tlv", 320,
                      WireSignalling(FromPeer(k), AllPortsWire(), {{static_cast<std::uint16_t>(0x7000 + k), 4, {1, 2, 3, 4}}})});
  }
  return script;
}

// How a text was logged: its first lines, its repeated lines and the
// occurrences they stand for (1 for a first line, N for "repeated N
// times").
struct TextLines {
  int first = 0;
  int repeated = 0;
  std::int64_t occurrences = 0;
};

TextLines Count(const std::vector<std::string>& messages, const std::string& text) {
  TextLines t;
  const std::string marker = " (repeated ";
  for (const auto& m : messages) {
    const auto at = m.find(text);
    if (at == std::string::npos) continue;
    const auto repeated = m.find(marker, at);
    if (repeated == std::string::npos) {
      ++t.first;
      ++t.occurrences;
    } else {
      ++t.repeated;
      t.occurrences += std::stoll(m.substr(repeated + marker.size()));
    }
  }
  return t;
}

std::ostream& operator<<(std::ostream& os, const TextLines& t) {
  return os << t.first << " first, " << t.repeated << " repeated, " << t.occurrences << " occurrences";
}

// The messages of the log events ("[<logger>]: <text>") and the sum of the
// Signalling "in" counts of the load events of domain 0.
struct Published {
  std::vector<std::string> log_messages;
  std::int64_t signalling_in = 0;
};

Published ReadEvents(const std::string& out) {
  Published p;
  for (const auto& line : Lines(out)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    const auto log = doc.value("/clock_sync/host/log"_json_pointer, nlohmann::json());
    if (log.is_object()) p.log_messages.push_back(log.value("msg", ""));
    const auto stats = doc.value("/clock_sync/host/ptpstats"_json_pointer, nlohmann::json());
    if (stats.is_object() && stats.value("domain", -1) == 0) {
      p.signalling_in += stats.value("/packets/signalling/in"_json_pointer, std::int64_t{0});
    }
  }
  return p;
}

TEST(BadDatagramFlood, EachTextIsLoggedOnceAndOnceAMinuteWithItsCountAndEveryDatagramIsCounted) {
  PtpNetwork net;
  const auto agent_ns = net.AddBareNode("fla");
  const auto peer_ns = net.AddBareNode("flp");
  net.Link({peer_ns, "eth0", std::string(kPeerAddress) + "/24", "02:00:00:00:07:01"},
           {agent_ns, "eth0", std::string(kAgentAddress) + "/24", "02:00:00:00:07:02"}, true, true);
  PtpBadPeer peer(peer_ns, kPeerAddress);
  const int probe = SocketIn(peer_ns, kPeerAddress);
  ASSERT_GE(probe, 0);
  Process& agent = net.Agent(agent_ns, "flood",
                             "clock_sync:\n"
                             "  primary_clocks:\n"
                             "    - protocol: ptp\n"
                             "      domain: 0\n"
                             "    - protocol: ntp\n"
                             "      ip: " + std::string(kPeerAddress) + "\n"
                             "      interface: eth0\n"
                             "      server_only: true\n"
                             "      serve_unicast: true\n");
  // The server reads nothing during its first 15 s.
  ASSERT_TRUE(NtpAnswers(probe, kAgentAddress, 60s)) << agent.Stderr().substr(0, 4000);

  const auto script = Script();
  const auto start = std::chrono::steady_clock::now();
  const auto sent = peer.Run(kAgentAddress, script, 1000, 10s);
  std::map<std::string, std::int64_t> by_what;
  for (std::size_t i = 0; i < script.size(); ++i) by_what[script[i].what] += sent[i];
  std::cout << "sent: " << by_what["ntp"] << " NTP requests cut to 40 bytes, " << by_what["too long"]
            << " datagrams of 2000 bytes, " << by_what["cut signalling"] << " cut Signalling, "
            << by_what["unknown tlv"] << " Signalling with unknown TLVs" << std::endl;
  ASSERT_GT(by_what["ntp"], 3000);
  EXPECT_TRUE(NtpAnswers(probe, kAgentAddress, 10s)) << "a good request is still answered";

  // A minute after each first line its count comes, in the log and as an
  // event; the flood was over long before, so no later minute adds a line.
  const std::vector<std::string> texts = {kNtpText, kTooLongText, kCutSignallingText, kUnknownTlvText};
  const auto all_counted = [&] {
    const auto log_lines = Lines(agent.Stderr());
    const auto events = ReadEvents(agent.Stdout()).log_messages;
    for (const auto& t : texts) {
      if (Count(log_lines, t).repeated == 0 || Count(events, t).repeated == 0) return false;
    }
    return true;
  };
  while (!all_counted() && std::chrono::steady_clock::now() < start + 100s) std::this_thread::sleep_for(1s);
  close(probe);

  const auto published = ReadEvents(agent.Stdout());
  const auto log_lines = Lines(agent.Stderr());
  const std::map<std::string, std::int64_t> expected = {{kNtpText, by_what["ntp"]},
                                                        {kTooLongText, by_what["too long"]},
                                                        {kCutSignallingText, by_what["cut signalling"]},
                                                        {kUnknownTlvText, by_what["unknown tlv"]}};
  for (const auto& [text, n] : expected) {
    SCOPED_TRACE(text);
    const auto logged = Count(log_lines, text);
    const auto events = Count(published.log_messages, text);
    std::cout << text << ": log " << logged << "; events " << events << std::endl;
    // The first line and one line for the minute, in the log and as events.
    EXPECT_EQ(logged.first, 1);
    EXPECT_EQ(logged.repeated, 1);
    EXPECT_EQ(events.first, 1);
    EXPECT_EQ(events.repeated, 1);
    // Every datagram is in one of them.
    EXPECT_EQ(logged.occurrences, n);
    EXPECT_EQ(events.occurrences, n);
  }
  // The port counted every Signalling datagram.
  EXPECT_EQ(published.signalling_in, by_what["cut signalling"] + by_what["unknown tlv"]);
  std::cout << "log events: " << published.log_messages.size() << ", event output " << agent.Stdout().size()
            << " bytes, log " << agent.Stderr().size() << " bytes" << std::endl;
  EXPECT_LT(published.log_messages.size(), 100u);
}

}  // namespace bad_datagram_flood
}  // namespace velkarin::integration
