/*
 * Defines the constellations' display names and the NMEA talker lookup built from them.
 */
#include "gnss/device/tables.h"

namespace velkarin::gnss::device {

const std::array<std::string, 9> GnssSystemNames = {
    "Unknown GNSS System", "GPS", "GLONASS", "Galileo", "BeiDou", "QZSS", "NavIC (IRNSS)", "SBAS", "IMES",
};

// Values are copied from GnssSystemNames, which must stay defined above. GB and BD both give
// BeiDou.
const std::map<std::string, std::string> NmeaTalkerSystems = {
    {"GA", GnssSystemNames[3]}, {"GB", GnssSystemNames[4]}, {"BD", GnssSystemNames[4]}, {"GI", GnssSystemNames[6]},
    {"GL", GnssSystemNames[2]}, {"GP", GnssSystemNames[1]}, {"GZ", GnssSystemNames[5]}, {"SB", GnssSystemNames[7]},
    {"IM", GnssSystemNames[8]}, {"GX", GnssSystemNames[0]},
};

}  // namespace velkarin::gnss::device
