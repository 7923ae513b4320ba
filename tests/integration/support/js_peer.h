#pragma once
// A js-libp2p node (tests/interop/peer.mjs) as the real peer of the mesh
// tests: a child process that takes one JSON command a line on its standard
// input and answers each, by the command's id, on its standard output, with
// event lines (gossip messages, discovered peers) in between. Its standard
// error is the test's. The peer ends with the object: SIGTERM, then SIGKILL
// when it has not ended within a bound, and it is reaped either way.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace velkarin::integration {

inline constexpr std::chrono::milliseconds kJsPeerCallTimeout{30'000};

class JsPeer {
 public:
  JsPeer();
  ~JsPeer();
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  pid_t pid() const { return pid_; }

  // Sends {"cmd": name, ...args} with a fresh id and waits for the answer
  // with that id. The answer object when it says ok; otherwise its error
  // text, or why no answer came (time-out, the peer ended, no peer).
  base::Result<nlohmann::json> Call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                                    std::chrono::milliseconds timeout = kJsPeerCallTimeout);

  // Calls again, a short pause between calls, until the answer satisfies
  // done (that answer), a call fails (its error) or the timeout passes.
  base::Result<nlohmann::json> CallUntil(const std::string& name, const nlohmann::json& args,
                                         const std::function<bool(const nlohmann::json&)>& done,
                                         std::chrono::milliseconds timeout);

  // The first event line so far or within the timeout for which match
  // holds; events stay for later waits.
  std::optional<nlohmann::json> WaitForEvent(const std::function<bool(const nlohmann::json&)>& match,
                                             std::chrono::milliseconds timeout);
  std::vector<nlohmann::json> Events() const;

 private:
  void ReadLines();
  void TakeLine(const std::string& line);
  base::Status WriteLine(const std::string& line);
  void End();

  pid_t pid_ = -1;
  std::string start_error_;
  int to_peer_ = -1;
  int from_peer_ = -1;
  std::int64_t next_id_ = 0;
  std::mutex write_mu_;  // lines longer than a pipe's atomic write
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::int64_t, nlohmann::json> answers_;
  std::vector<nlohmann::json> events_;
  bool peer_gone_ = false;
  std::thread reader_;
};

}  // namespace velkarin::integration
