/*
 * Holds constant tables for receiver models, constellations and message names, and the texts for
 * assistance acknowledgements. Map lookups are exact, and the model keys are lower case like the
 * result of MonVerModel.
 */
#include "gnss/ubx/tables.h"

#include <fmt/format.h>

#include <array>

namespace velkarin::gnss::ubx {

const std::map<std::string, int> ReceiverModels = {
    {"not probed", 0}, {"unknown", 1}, {"lea-m8s", 2},  {"lea-m8f", 3},  {"neo-m9n", 4},
    {"max-m10s", 5},   {"lea-f9t", 6}, {"max-f10s", 7}, {"neo-f10t", 8},
};

// Each constellation has a bit of its own, so a set is the OR of its masks: gps with galileo is 1
// | 4 = 5.
const std::map<std::string, std::uint8_t> ConstellationMasks = {
    {"gps", 1}, {"sbas", 2}, {"galileo", 4}, {"beidou", 8}, {"qzss", 16}, {"glonass", 32},
};

const std::map<std::uint8_t, std::string> CfgMessageNames = {
    {0x06, "configure"}, {0x13, "mga"},    {0x31, "tp5"},    {0x3E, "gnss"},   {0x60, "esrc"},
    {0x62, "smgr"},      {0x8A, "valset"}, {0x8B, "valget"}, {0x8C, "valdel"},
};

// Keyed by class and id together; the length counts payload bytes only, without the eight of the
// frame.
const std::map<std::pair<std::uint8_t, std::uint8_t>, std::size_t> AckPayloadLengths = {
    {{0x05, kIdAckAck}, 2},
    {{0x05, kIdAckNak}, 2},
};

// The position in the array is the code, so new texts go at the end. Codes outside 0 to 6 give a
// text with the number, such as "unknown infoCode 7".
std::string MGAAckInfoCodeString(int code) {
  static constexpr std::array<const char*, 7> kTexts = {
      "accepted the data",
      "receiver does not know the time (send UBX-MGA-INI-TIME_UTC first)",
      "message version not supported by receiver",
      "message size does not match expected",
      "message data could not be stored to database",
      "receiver is not ready to use the message data",
      "message type is unknown",
  };
  if (code >= 0 && code < static_cast<int>(kTexts.size())) return kTexts[static_cast<std::size_t>(code)];
  return fmt::format("unknown infoCode {}", code);
}

}  // namespace velkarin::gnss::ubx
