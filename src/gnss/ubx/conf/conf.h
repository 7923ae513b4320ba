#pragma once
// Configuration keys of the receiver's catalogue: the entry functions of the
// VALSET builders and the tables that switch constellations and signals.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velkarin::gnss::ubx::conf {

inline constexpr std::uint32_t kCfgGalUseOsnma = 0x10350005;
inline constexpr std::uint32_t kCfgGalOsnmaTimesync = 0x10350009;
inline constexpr std::uint32_t kCfgNavspgOnlyAuthdata = 0x101100DD;
inline constexpr std::uint32_t kCfgNav2NavspgOnlyAuthdata = 0x10170003;
inline constexpr std::uint32_t kCfgNavspgAckAiding = 0x10110025;
inline constexpr std::uint32_t kCfgMsgoutUbxRxmSfrbxUart1 = 0x20910232;

// One five-byte entry: the key id little-endian, then the value byte.
std::vector<std::uint8_t> MakeEntry(std::uint32_t key, std::uint8_t value);
std::vector<std::uint8_t> MakeCfgGalUseOSNMA(bool enable);
std::vector<std::uint8_t> MakeCfgGalOsnmaTimesync(bool enable);
std::vector<std::uint8_t> MakeCfgNavspgOnlyAuthdata(bool enable);
std::vector<std::uint8_t> MakeCfgNav2NavspgOnlyAuthdata(bool enable);
std::vector<std::uint8_t> MakeCfgNavspgAckAiding(bool enable);
// The output rate 1 for a message-output key.
std::vector<std::uint8_t> MakeCfgMsgout(std::uint32_t key);

using SignalTable = std::map<std::string, std::vector<std::uint32_t>>;

extern const std::map<std::string, std::uint32_t> ConstellationEnableKeys;
// Without "qzss" and "glonass", for receivers that lack them.
extern const std::map<std::string, std::uint32_t> ReducedConstellationEnableKeys;
extern const SignalTable SignalConfigKeys;
extern const SignalTable SignalConfigKeysWithoutGlonass;

// A copy of the table without the rows named "<constellation>_...".
SignalTable signalsWithoutConstellation(const SignalTable& table, std::string_view constellation);

}  // namespace velkarin::gnss::ubx::conf
