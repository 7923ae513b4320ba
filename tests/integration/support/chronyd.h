#pragma once
// chronyd as a real NTP peer of the agent: whether it is installed, and its
// raw measurements log read back.
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace velkarin::integration {

inline bool Have(const char* program) { return ::access(program, X_OK) == 0; }

// The configuration of a chronyd that serves NTP on `address`:123 from its
// own clock at stratum 8, its files in `dir` under `name`.
inline std::string ChronydServerConfig(const TempDir& dir, const std::string& address, const std::string& name) {
  return "port 123\nbindaddress " + address + "\nallow all\nlocal stratum 8\ncmdport 0\npidfile " +
         dir.File(name + ".pid") + "\ndriftfile " + dir.File(name + ".drift") + "\n";
}

// One line of chronyd's raw measurements log.
struct Measurement {
  std::string ip;
  std::string leap;
  int stratum = 0;
  std::string tests1, tests2, tests3;
  double offset = 0;
  std::string refid;
};

inline std::vector<Measurement> ReadMeasurements(const std::string& path) {
  std::vector<Measurement> out;
  for (const auto& line : Lines(ReadFile(path))) {
    if (line.empty() || line[0] == '=' || line.find("Date (UTC)") != std::string::npos) continue;
    std::istringstream in(line);
    std::string date, time;
    Measurement m;
    std::string lp, rp, score, peer_delay, peer_disp, root_delay, root_disp;
    in >> date >> time >> m.ip >> m.leap >> m.stratum >> m.tests1 >> m.tests2 >> m.tests3 >> lp >> rp >> score >>
        m.offset >> peer_delay >> peer_disp >> root_delay >> root_disp >> m.refid;
    if (in) out.push_back(m);
  }
  return out;
}

}  // namespace velkarin::integration
