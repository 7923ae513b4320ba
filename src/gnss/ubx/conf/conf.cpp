/*
 * Encodes receiver settings as key/value bytes and lists the keys that switch constellations and
 * signals. The functions for named settings turn a bool into 0 or 1 and hand it with a fixed key
 * to MakeEntry, which alone decides the byte layout. The results are bare entries without layers,
 * frame or checksum, so several can be joined end to end in one message. The tables are filled
 * during static initialisation, the last one from SignalConfigKeys.
 */
#include "gnss/ubx/conf/conf.h"

namespace velkarin::gnss::ubx::conf {

// Key 0x10350005 with value 1 gives 05 00 35 10 01; each cast keeps the low eight bits of the
// shifted key. There is room for one value byte only, so a key with a wider value cannot be
// encoded here.
std::vector<std::uint8_t> MakeEntry(std::uint32_t key, std::uint8_t value) {
  return {static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key >> 16),
          static_cast<std::uint8_t>(key >> 24), value};
}

namespace {
std::uint8_t Flag(bool enable) { return enable ? 1 : 0; }
}  // namespace

std::vector<std::uint8_t> MakeCfgGalUseOSNMA(bool enable) { return MakeEntry(kCfgGalUseOsnma, Flag(enable)); }
std::vector<std::uint8_t> MakeCfgGalOsnmaTimesync(bool enable) {
  return MakeEntry(kCfgGalOsnmaTimesync, Flag(enable));
}
std::vector<std::uint8_t> MakeCfgNavspgOnlyAuthdata(bool enable) {
  return MakeEntry(kCfgNavspgOnlyAuthdata, Flag(enable));
}
std::vector<std::uint8_t> MakeCfgNav2NavspgOnlyAuthdata(bool enable) {
  return MakeEntry(kCfgNav2NavspgOnlyAuthdata, Flag(enable));
}
std::vector<std::uint8_t> MakeCfgNavspgAckAiding(bool enable) {
  return MakeEntry(kCfgNavspgAckAiding, Flag(enable));
}
std::vector<std::uint8_t> MakeCfgMsgout(std::uint32_t key) { return MakeEntry(key, 1); }

const std::map<std::string, std::uint32_t> ConstellationEnableKeys = {
    {"gps", 0x1031001F},  {"sbas", 0x10310020},    {"galileo", 0x10310021}, {"beidou", 0x10310022},
    {"qzss", 0x10310024}, {"glonass", 0x10310025}, {"navic", 0x10310026},
};

// Repeats the key ids of the table above, so a changed id has to be changed in both.
const std::map<std::string, std::uint32_t> ReducedConstellationEnableKeys = {
    {"gps", 0x1031001F}, {"sbas", 0x10310020}, {"galileo", 0x10310021}, {"beidou", 0x10310022}, {"navic", 0x10310026},
};

// The part of a name before the first underscore is the constellation, which
// signalsWithoutConstellation relies on. Each name holds a list of keys, so one signal can switch
// several.
const SignalTable SignalConfigKeys = {
    {"gps_l1ca", {0x10310001}},    {"gps_l2c", {0x10310003}},     {"gps_l5", {0x10310004}},
    {"gps_l5_override_health", {0x10320001}},                     {"sbas_l1ca", {0x10310005}},
    {"galileo_e1", {0x10310007}},  {"galileo_e5a", {0x10310009}}, {"galileo_e5b", {0x1031000A}},
    {"beidou_b1", {0x1031000D}},   {"beidou_b1c", {0x1031000F}},  {"beidou_b2", {0x1031000E}},
    {"beidou_b2a", {0x10310028}},  {"qzss_l1ca", {0x10310012}},   {"qzss_l2c", {0x10310015}},
    {"qzss_l5", {0x10310017}},     {"glonass_l1", {0x10310018}},  {"glonass_l2", {0x1031001A}},
    {"navic_l5", {0x1031001D}},
};

SignalTable signalsWithoutConstellation(const SignalTable& table, std::string_view constellation) {
  // The underscore ends the match at the whole constellation name: "gps" drops "gps_l5" and
  // "gps_l5_override_health" but would keep a row named "gpsx_l1".
  const std::string prefix = std::string(constellation) + "_";
  SignalTable out;
  for (const auto& [name, keys] : table) {
    if (name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0) continue;
    out.emplace(name, keys);
  }
  return out;
}

// Has to stay below SignalConfigKeys: objects of one source file are initialised in the order of
// their definitions, and this copy reads the finished table.
const SignalTable SignalConfigKeysWithoutGlonass = signalsWithoutConstellation(SignalConfigKeys, "glonass");

}  // namespace velkarin::gnss::ubx::conf
