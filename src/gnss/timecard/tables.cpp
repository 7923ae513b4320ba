/*
 * Holds constant lookup tables that turn the text of a setting into the number or spelling used
 * for the card. Model names are lower case and signal keys upper case, and std::map compares
 * exactly, so a key in another case is not found.
 */
#include "gnss/timecard/tables.h"

namespace velkarin::gnss::timecard {

const std::map<std::string, int> MacModels = {
    {"default", 0}, {"velkarin-larch", 1}, {"velkarin-gorse", 2}, {"velkarin-hazel", 3}, {"velkarin-myrtle", 4},
};

const std::map<std::string, std::string> SmaOutputSignals = {
    {"10MHZ", "10Mhz"}, {"PHC", "PHC"},   {"MAC", "MAC"},   {"GNSS1", "GNSS1"}, {"GNSS2", "GNSS2"},
    {"IRIG", "IRIG"},   {"DCF", "DCF"},   {"GEN1", "GEN1"}, {"GEN2", "GEN2"},   {"GEN3", "GEN3"},
    {"GEN4", "GEN4"},   {"GND", "GND"},   {"VCC", "VCC"},
};

// Not the mirror of the output table: GND and VCC exist only there, PPS1 and FREQ1 only here.
// "NONE" becomes "None", so write the mapped value, not the key.
const std::map<std::string, std::string> SmaInputSignals = {
    {"10MHZ", "10Mhz"}, {"PPS1", "PPS1"},   {"PPS2", "PPS2"},   {"TS1", "TS1"},     {"TS2", "TS2"},
    {"IRIG", "IRIG"},   {"DCF", "DCF"},     {"TS3", "TS3"},     {"TS4", "TS4"},     {"FREQ1", "FREQ1"},
    {"FREQ2", "FREQ2"}, {"FREQ3", "FREQ3"}, {"FREQ4", "FREQ4"}, {"NONE", "None"},
};

}  // namespace velkarin::gnss::timecard
