#pragma once
// The vocabulary of the time card's settings: oscillator models and the
// signals of its SMA connectors. Keys are upper case and looked up exactly;
// the names are written as the card writes them.
#include <map>
#include <string>

namespace velkarin::gnss::timecard {

extern const std::map<std::string, int> MacModels;
extern const std::map<std::string, std::string> SmaOutputSignals;
extern const std::map<std::string, std::string> SmaInputSignals;

}  // namespace velkarin::gnss::timecard
