#pragma once
// Two network namespaces joined by one veth pair for NTP runs against
// chronyd: a server node (10.0.3.1) and a client node (10.0.3.2). chronyd
// always runs with -x and the agent on its simulated clock, so no clock of
// this host moves; every chronyd and the agent read the same host clock,
// so a chronyd client's measured offset of a chronyd server is its
// measuring error, and the agent's true offset is what its steering left.
#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/ptp_netns.h"
#include "support/chronyd.h"
#include "support/process.h"

namespace velkarin::integration {

inline constexpr const char* kNtpServerAddress = "10.0.3.1";
inline constexpr const char* kNtpClientAddress = "10.0.3.2";

// A chronyd client of one server at a fixed poll (log2 s), logging its raw
// measurements and tracking into <dir>/<name>/. A client that follows the
// server takes each measured offset in as its own clock's error (with -x
// it corrects only its own idea of the time), so its later measurements
// are of what it has left; one that only measures (noselect) keeps
// measuring against the host clock.
enum class ChronydRole { kFollows, kMeasures };
inline std::string ChronydClientConfig(const TempDir& dir, const std::string& name, const std::string& server,
                                       int poll, ChronydRole role = ChronydRole::kFollows) {
  RunToEnd({"/bin/mkdir", {"-p", dir.File(name)}, {}, {}, {}});
  return fmt::format(
      "port 0\ncmdport 0\nserver {} iburst minpoll {} maxpoll {}{}\nlogdir {}\nlog rawmeasurements tracking\n"
      "pidfile {}\ndriftfile {}\n",
      server, poll, poll, role == ChronydRole::kMeasures ? " noselect" : "", dir.File(name), dir.File(name + ".pid"),
      dir.File(name + ".drift"));
}

inline std::vector<std::string> Chronyd(const TempDir& dir, const std::string& conf_name) {
  return {"/usr/sbin/chronyd", "-x", "-u", "root", "-d", "-f", dir.File(conf_name)};
}

// Seconds since the Unix epoch of chronyd's "YYYY-MM-DD HH:MM:SS" (UTC).
inline double ChronydLineTime(const std::string& date, const std::string& time) {
  std::tm tm{};
  if (std::sscanf((date + " " + time).c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6) {
    return 0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm));
}

// One timed value of a chronyd log: Unix seconds and the value (s).
struct TimedValue {
  double at = 0;
  double value = 0;
};

// The offsets of chronyd's raw measurements log (server minus local), with
// the whole second each was logged at.
inline std::vector<TimedValue> MeasuredOffsets(const std::string& path) {
  std::vector<TimedValue> out;
  for (const auto& line : Lines(ReadFile(path))) {
    if (line.empty() || line[0] == '=' || line.find("Date (UTC)") != std::string::npos) continue;
    std::istringstream in(line);
    std::string date, time, skip;
    double offset = 0;
    in >> date >> time;
    for (int i = 0; i < 9; ++i) in >> skip;
    in >> offset;
    if (in) out.push_back({ChronydLineTime(date, time), offset});
  }
  return out;
}

// The offsets of chronyd's tracking log: its estimate of the local clock's
// offset from the server (positive: local ahead).
inline std::vector<TimedValue> TrackingOffsets(const std::string& path) {
  std::vector<TimedValue> out;
  for (const auto& line : Lines(ReadFile(path))) {
    if (line.empty() || line[0] == '=' || line.find("Date (UTC)") != std::string::npos) continue;
    std::istringstream in(line);
    std::string date, time, ip, leap;
    int stratum = 0;
    double freq = 0, skew = 0, offset = 0;
    in >> date >> time >> ip >> stratum >> freq >> skew >> offset;
    if (in) out.push_back({ChronydLineTime(date, time), offset});
  }
  return out;
}

// The server and client nodes and their link.
struct NtpNodes {
  explicit NtpNodes(PtpNetwork& net, const std::string& tag)
      : server(net.AddBareNode(tag + "ns")), client(net.AddBareNode(tag + "nc")) {
    net.Link({server, "eth0", std::string(kNtpServerAddress) + "/24", "02:00:00:00:03:01"},
             {client, "eth0", std::string(kNtpClientAddress) + "/24", "02:00:00:00:03:02"});
  }
  std::string server;
  std::string client;
};

}  // namespace velkarin::integration
