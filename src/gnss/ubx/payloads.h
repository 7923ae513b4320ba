/*
 * Declares message ids, the records that hold decoded payloads and the functions that fill them. A
 * caller picks the decoder from the class and id of a received frame and passes it the payload
 * without header or checksum. The records own their data, including the vectors of repeated
 * groups, so they stay valid after the receive buffer changes. They are filled field by field and
 * are not images of the wire format, so their members can be reordered without changing the
 * decoding.
 */
#pragma once
// Records of the received messages the trust bridge uses, and their
// decoders. A decoder gives nothing for a payload shorter than the fixed
// part of its message; repeated groups are cut to what the payload holds.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkarin::gnss::ubx {

// An id has meaning only together with its class. kIdSecOsnma, for example, has the same number as
// kClassMon, so dispatch has to compare both bytes of the header.
inline constexpr std::uint8_t kIdMgaAck = 0x60;
inline constexpr std::uint8_t kIdSecOsnma = 0x0A;
inline constexpr std::uint8_t kIdSecSig = 0x09;
inline constexpr std::uint8_t kIdNavTimeTrusted = 0x64;
inline constexpr std::uint8_t kIdNavPvt = 0x07;
inline constexpr std::uint8_t kIdNavTimeUtc = 0x21;
inline constexpr std::uint8_t kIdNavSig = 0x43;
inline constexpr std::uint8_t kIdNavSat = 0x35;
inline constexpr std::uint8_t kIdMonVer = 0x04;

struct UBXMGAAckPayload {
  std::uint8_t Type = 0;  // 1 accepted
  std::uint8_t Version = 0;
  // MGAAckInfoCodeString turns this number into text.
  std::uint8_t InfoCode = 0;
  std::uint8_t MsgId = 0;
  std::uint8_t MsgPayloadStart[4] = {};
};

// One satellite's entry, unpacked from a four-byte group. The equality operator lets whole
// entries, and vectors of them, be compared directly.
struct UBXSecOsnmaSVAuth {
  std::uint16_t IODE = 0;
  std::uint8_t AuthNum = 0;
  bool AuthStatus = false;
  std::uint8_t SvId = 0;
  bool operator==(const UBXSecOsnmaSVAuth&) const = default;
};

// Flags and small numbers that arrive packed into bits, each given a member of its own. The
// enumerated values are kept as raw numbers, so codes unknown to this program still reach the
// caller.
struct UBXSecOsnmaPayload {
  std::uint8_t Version = 0;
  bool HeaderAuthStatus = false;
  std::uint8_t NMAStatus = 0;
  std::uint8_t ChainInForce = 0;
  std::uint8_t CPKS = 0;
  bool OsnmaEnabled = false;
  // The count as reported, five bits wide and so at most 31; SVAuth may hold fewer entries.
  std::uint8_t NumberSVs = 0;
  std::uint8_t NMAHeaderUpdate = 0;
  bool NoData = false;
  bool WrongData = false;
  bool WrongFlxMac = false;
  bool WrongMaclt = false;
  bool TimSyncEnabled = false;
  std::uint8_t TimSyncStatus = 0;
  // Signed, from -8 to 7.
  std::int32_t TimSyncReqDiff = 0;
  std::uint8_t DSMAuthStatus = 0;
  std::uint8_t HashFunction = 0;
  std::uint8_t MACFunction = 0;
  std::uint8_t PubKeyId = 0;
  std::uint8_t MACLookupTable = 0;
  std::uint8_t KeySize = 0;
  std::uint8_t MACSize = 0;
  bool FromNVS = false;
  std::uint8_t TeslaKeyAuthStatus = 0;
  // Twelve bits wide, so it runs from 0 to 4095 and is no full week count since the start of a
  // system's time.
  std::uint16_t WnSf = 0;
  // Fifteen bits wide, so at most 32767, too small to hold a time of week in seconds, which
  // reaches 604799.
  std::uint16_t TowSf = 0;
  std::uint8_t ChainId = 0;
  std::uint8_t AuthSVs = 0;
  std::uint8_t AuthNumTim = 0;
  std::uint8_t TimingAuthResult = 0;
  std::uint8_t MacAdkdType = 0;
  std::uint8_t PubKeySrc = 0;
  std::uint8_t MerkleRootSrc = 0;
  bool MerkleRootVal = false;
  std::uint8_t FutureMerkleRootSrc = 0;
  bool FutureMerkleRootVal = false;
  bool PubKeyVal = false;
  bool FuturePubKeyVal = false;
  std::uint8_t FuturePubKeySrc = 0;
  std::uint8_t FuturePubKeyId = 0;
  std::vector<UBXSecOsnmaSVAuth> SVAuth;
};

struct UBXSecSigCentFreq {
  std::uint32_t CentFreqKHz = 0;
  bool Jammed = false;
};

// One record for both layouts of the message, so code that reads the jamming and spoofing states
// need not look at Version. Only the frequency list depends on it.
struct UBXSecSigPayload {
  std::uint8_t Version = 0;
  bool JamDetEnabled = false;
  std::uint8_t JammingState = 0;
  bool SpfDetEnabled = false;
  std::uint8_t SpoofDetState = 0;
  // Reported count; use the size of CenterFreqs when looping.
  std::uint8_t NumCentFreqs = 0;
  std::vector<UBXSecSigCentFreq> CenterFreqs;
};

// Holds two sets of week, time of week and accuracy, the Ini and the Prop members, with the
// difference between them split into DeltaS and DeltaMs. Both parts are signed and have to be
// taken together.
struct UbxNavTimeTrustedPayload {
  std::uint8_t Version = 0;
  std::uint8_t RefSys = 0;
  std::uint8_t Valid = 0;
  std::uint8_t Reserved0 = 0;
  std::uint32_t ITow = 0;
  std::uint16_t IniWno = 0;
  std::uint16_t PropWno = 0;
  std::uint32_t IniTow = 0;
  std::uint32_t PropTow = 0;
  std::uint32_t IniTAcc = 0;
  std::uint32_t PropTAcc = 0;
  std::int32_t DeltaS = 0;
  std::int32_t DeltaMs = 0;
  std::uint8_t Reserved1[4] = {};
};

// The integers are as the receiver sent them, in scaled units, so convert them before mixing them
// with degrees or metres. The default of all zeros also looks like a position, so check the fix
// and validity members before using the rest.
struct UBXNavPvtPayload {
  std::uint32_t iTOW = 0;
  std::uint16_t Year = 0;
  std::uint8_t Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0;
  std::uint8_t Valid = 0;
  std::uint32_t tAcc = 0;
  // Signed: with Sec 10 and a Nano of -500 the time is 9.9999995 seconds, so add it to the full
  // seconds instead of printing it as a fraction.
  std::int32_t Nano = 0;
  std::uint8_t FixType = 0, Flags = 0, Flags2 = 0, NumSV = 0;
  std::int32_t Lon = 0, Lat = 0, Height = 0, hMSL = 0;
  std::uint32_t hAcc = 0, vAcc = 0;
  std::int32_t VelN = 0, VelE = 0, VelD = 0, gSpeed = 0, HeadMot = 0;
  std::uint32_t sAcc = 0, headAcc = 0;
  std::uint16_t pDOP = 0;
  std::uint16_t Flags3 = 0;
  std::uint8_t Reserved0[4] = {};
  std::int32_t HeadVeh = 0;
  std::int16_t MagDec = 0;
  std::uint16_t MagAcc = 0;
};

// Calendar time without a position. Nano can be negative here too, and Valid has to be checked
// before the date is used.
struct UBXNavTimeUTCPayload {
  std::uint32_t ITow = 0;
  std::uint32_t TAcc = 0;
  std::int32_t Nano = 0;
  std::uint16_t Year = 0;
  std::uint8_t Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0;
  std::uint8_t Valid = 0;
};

// One signal of one satellite. The same GnssId and SvId can occur several times with different
// SigId values, so a satellite is not identified by its entry's index.
struct UbxNavSignal {
  std::uint8_t GnssId = 0, SvId = 0, SigId = 0, FreqId = 0;
  std::int16_t PrRes = 0;
  std::uint8_t Cno = 0, QualityInd = 0, CorrSource = 0, IonoModel = 0;
  std::uint16_t SigFlags = 0;
  std::uint8_t Reserved1[4] = {};
};

struct UbxNavSigPayload {
  std::uint32_t ITow = 0;
  std::uint8_t Version = 0;
  // As reported by the receiver; Sigs can be shorter if the payload was cut.
  std::uint8_t NumSigs = 0;
  std::uint8_t Reserved0[2] = {};
  std::vector<UbxNavSignal> Sigs;
};

// MON-VER: software and hardware version and the extension texts
// ("MOD=MAX-M10S", "PROTVER=34.10", ...).
struct UBXMonVerPayload {
  // These texts end at the first NUL of their fixed-width fields, so the padding is already gone.
  std::string SwVersion;
  std::string HwVersion;
  std::vector<std::string> Extensions;
};

using PayloadBytes = std::span<const std::uint8_t>;
// The decoders see only the payload and cannot tell one message from another: a long enough
// payload of the wrong type is decoded into meaningless values.
std::optional<UBXMGAAckPayload> DecodeMGAAck(PayloadBytes p);
std::optional<UBXSecOsnmaPayload> DecodeSecOsnma(PayloadBytes p);
std::optional<UBXSecSigPayload> DecodeSecSig(PayloadBytes p);
std::optional<UbxNavTimeTrustedPayload> DecodeNavTimeTrusted(PayloadBytes p);
std::optional<UBXNavPvtPayload> DecodeNavPvt(PayloadBytes p);
std::optional<UBXNavTimeUTCPayload> DecodeNavTimeUTC(PayloadBytes p);
std::optional<UbxNavSigPayload> DecodeNavSig(PayloadBytes p);
std::optional<UBXMonVerPayload> DecodeMonVer(PayloadBytes p);

// The model of a MON-VER answer: the text after "MOD=" lower-cased, or
// empty when no extension names one.
std::string MonVerModel(const UBXMonVerPayload& ver);

}  // namespace velkarin::gnss::ubx
