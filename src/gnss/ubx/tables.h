#pragma once
// Read-only lookup tables of the receiver's message handling, and the texts
// of the MGA-ACK information codes.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace velkarin::gnss::ubx {

// Receiver model name (lower case) to model index; index 5 writes its
// configuration to RAM only.
extern const std::map<std::string, int> ReceiverModels;
inline constexpr int kModelNotProbed = 0;
inline constexpr int kModelUnknown = 1;
inline constexpr int kModelRamOnly = 5;

// Constellation name to its bit.
extern const std::map<std::string, std::uint8_t> ConstellationMasks;
// CFG ids (and the CFG and MGA class numbers) to short names.
extern const std::map<std::uint8_t, std::string> CfgMessageNames;
// (class, id) of an acknowledgement to its payload length.
extern const std::map<std::pair<std::uint8_t, std::uint8_t>, std::size_t> AckPayloadLengths;

inline constexpr std::uint8_t kIdAckNak = 0x00;
inline constexpr std::uint8_t kIdAckAck = 0x01;

std::string MGAAckInfoCodeString(int code);

}  // namespace velkarin::gnss::ubx
