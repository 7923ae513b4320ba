#pragma once
// Mesh agents and js peers in the namespaces of a PtpNetwork: the agent's
// configuration with its HTTP show path on 127.0.0.1 of its namespace,
// "show" answers fetched there by curl and cut into rows, a js peer
// started inside a namespace, and the condition waits the mesh tests share.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/netns_thread.h"
#include "support/js_peer.h"
#include "support/process.h"

namespace velkarin::integration {

// Polls done until it holds (true) or the timeout passes (false).
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(200)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// How often part occurs in text, without overlaps.
inline std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

inline constexpr int kMeshHttpPort = 8088;

// The agent and the js peer on a PtpNetwork bridge: their node octets and
// the addresses those give.
inline constexpr int kAgentOctet = 10;
inline constexpr int kPeerOctet = 20;
inline constexpr char kAgentAddress[] = "192.0.2.10";
inline constexpr char kPeerAddress[] = "192.0.2.20";

// The js peer dials the agent's mesh node, again after each failure until
// the timeout: a node that does not listen yet (an agent still starting on
// a loaded machine) refuses the first dials. The last answer or error.
inline base::Result<nlohmann::json> DialAgentNode(JsPeer& js,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const nlohmann::json args = {{"addr", std::string("/ip4/") + kAgentAddress + "/tcp/65107"}, {"timeoutMs", 2000}};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto dialled = js.Call("dial", args);
  while (!dialled.ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    dialled = js.Call("dial", args);
  }
  return dialled;
}

// A mesh node on eth0 with the HTTP show path, as dotted keys, followed by
// the further lines given (dotted keys too).
inline std::string MeshAgentConfig(const std::string& extra = "") {
  return "clock_sync.tessarin.enable: true\n"
         "clock_sync.tessarin.interface: eth0\n"
         "clock_sync.advanced.http.enable: true\n"
         "clock_sync.advanced.http.bind_host: 127.0.0.1\n"
         "clock_sync.advanced.http.bind_port: " +
         std::to_string(kMeshHttpPort) + "\n" + "clock_sync.advanced.http.cli_show_enable: true\n" + extra;
}

// The answer of "show <words>" ("tessarin capacity") of the agent in the
// namespace, through its HTTP show path; empty when none came.
inline std::string ShowIn(const std::string& ns, const std::string& words) {
  std::string path = words;
  for (auto& c : path) {
    if (c == ' ') c = '/';
  }
  const auto got = RunToEnd({"/usr/sbin/ip",
                             {"netns", "exec", ns, "/usr/bin/curl", "-s", "--max-time", "5",
                              "http://127.0.0.1:" + std::to_string(kMeshHttpPort) + "/cli/show/" + path},
                             {},
                             {},
                             {}},
                            std::chrono::seconds(10));
  return got.status == 0 ? got.out : std::string();
}

inline std::vector<std::string> WordsOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The rows of a "show tessarin ..." table: its lines without the header,
// the blank lines and the "No ... found" line.
inline std::vector<std::string> TableRows(const std::string& answer) {
  std::vector<std::string> rows;
  std::string line;
  std::istringstream in(answer);
  while (std::getline(in, line)) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    if (WordsOf(line).empty() || line.rfind("Address", 0) == 0 || line.rfind("No ", 0) == 0) continue;
    rows.push_back(line);
  }
  return rows;
}

// A row of "show tessarin servers" or "clients": the peer's address, two
// figures, the active mark and the capabilities.
struct PeerRow {
  std::string address;
  bool active = false;
  std::string capabilities;
};

inline std::vector<PeerRow> PeerRows(const std::string& answer) {
  std::vector<PeerRow> rows;
  for (const auto& line : TableRows(answer)) {
    const auto words = WordsOf(line);
    if (words.size() < 3) continue;
    PeerRow row{words[0], words.size() > 3 && words[3] == "*", {}};
    for (std::size_t i = row.active ? 4 : 3; i < words.size(); ++i) {
      row.capabilities += (row.capabilities.empty() ? "" : " ") + words[i];
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A js peer started inside the namespace with the "start" arguments; its
// answer to them in started. Null, with a failure recorded, when it did
// not start.
inline std::unique_ptr<JsPeer> StartJsIn(const std::string& ns, const nlohmann::json& args,
                                         nlohmann::json* started = nullptr) {
  std::unique_ptr<JsPeer> js;
  std::string error;
  const bool joined = fixtures::RunInNamespace(ns, [&] {
    js = std::make_unique<JsPeer>();
    auto answer = js->Call("start", args);
    if (!answer.ok()) {
      error = answer.error();
      js.reset();
    } else if (started) {
      *started = std::move(*answer);
    }
  });
  EXPECT_TRUE(joined) << ns;
  EXPECT_TRUE(error.empty()) << error;
  return js;
}

}  // namespace velkarin::integration
