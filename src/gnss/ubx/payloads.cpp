/*
 * Decodes the payloads of received UBX messages into plain records. Each decoder first checks the
 * length of the fixed part, then wraps the bytes in a Reader and copies fields from fixed offsets.
 * For messages with repeated groups, Reader::Groups limits the count to what the payload holds
 * before the loop reads them. Raw numbers are passed on without scaling or checks of their range,
 * so judging validity is left to the caller. MonVerModel works on a decoded record instead of
 * bytes.
 */
#include "gnss/ubx/payloads.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace velkarin::gnss::ubx {

namespace {

// Little-endian reads at fixed offsets; callers check the length first.
class Reader {
 public:
  // Keeps a view and not a copy, so the payload has to outlive the Reader. The decoders copy what
  // they return, so their results do not depend on it.
  explicit Reader(PayloadBytes p) : p_(p) {}
  std::uint8_t U1(std::size_t at) const { return p_[at]; }
  std::uint16_t U2(std::size_t at) const { return static_cast<std::uint16_t>(p_[at] | p_[at + 1] << 8); }
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
  // shifted by 24 would reach the sign bit.
  std::uint32_t U4(std::size_t at) const {
    return static_cast<std::uint32_t>(p_[at]) | static_cast<std::uint32_t>(p_[at + 1]) << 8 |
           static_cast<std::uint32_t>(p_[at + 2]) << 16 | static_cast<std::uint32_t>(p_[at + 3]) << 24;
  }
  std::int16_t I2(std::size_t at) const { return static_cast<std::int16_t>(U2(at)); }
  std::int32_t I4(std::size_t at) const { return static_cast<std::int32_t>(U4(at)); }
  void Copy(std::size_t at, std::uint8_t* out, std::size_t n) const { std::memcpy(out, p_.data() + at, n); }
  // How many groups of `size` bytes from `at` the payload holds, at most `count`.
  std::size_t Groups(std::size_t at, std::size_t size, std::size_t count) const {
    // `at` must not exceed the payload size, or the unsigned subtraction wraps to a huge number.
    // With 28 bytes, groups of 4 from offset 20 and a count of 5, the result is 2. Incomplete
    // trailing bytes are ignored.
    return std::min(count, (p_.size() - at) / size);
  }
  std::string Text(std::size_t at, std::size_t n) const {
    std::string s(reinterpret_cast<const char*>(p_.data() + at), n);
    // Cuts the field at its first NUL. A field filled to the last byte has none, and then the
    // terminator that std::string keeps behind its own copy stops strlen.
    s.resize(std::strlen(s.c_str()));
    return s;
  }

 private:
  PayloadBytes p_;
};

// Bits [lo, lo+width) of a value.
std::uint32_t Bits(std::uint32_t v, int lo, int width) { return (v >> lo) & ((1u << width) - 1); }
// The shift binds tighter than the &, so this tests bit `at` of v.
bool Bit(std::uint32_t v, int at) { return (v >> at & 1u) != 0; }
// Narrows to eight bits, so a field wider than that has to use Bits, as WnSf and TowSf do.
std::uint8_t B8(std::uint32_t v, int lo, int width) { return static_cast<std::uint8_t>(Bits(v, lo, width)); }

}  // namespace

// The payload has exactly eight bytes of interest; anything longer is accepted and the rest
// ignored.
std::optional<UBXMGAAckPayload> DecodeMGAAck(PayloadBytes p) {
  if (p.size() < 8) return std::nullopt;
  const Reader r(p);
  UBXMGAAckPayload out;
  out.Type = r.U1(0);
  out.Version = r.U1(1);
  out.InfoCode = r.U1(2);
  out.MsgId = r.U1(3);
  r.Copy(4, out.MsgPayloadStart, 4);
  return out;
}

// The receiver packs SEC-OSNMA into bit fields: the NMA header, monitoring,
// time-sync request, the data warnings (first reserved byte), DSM, TESLA
// key and the general and timing word, then four bytes per satellite.
std::optional<UBXSecOsnmaPayload> DecodeSecOsnma(PayloadBytes p) {
  if (p.size() < 20) return std::nullopt;
  const Reader r(p);
  UBXSecOsnmaPayload out;
  out.Version = r.U1(0);
  // The four single-byte groups are widened to 32 bits so that they go through the same bit
  // helpers as the later words.
  const std::uint32_t nma = r.U1(1), mon = r.U1(2), sync = r.U1(3), warn = r.U1(4);
  out.HeaderAuthStatus = Bit(nma, 0);
  out.NMAStatus = B8(nma, 1, 2);
  out.ChainInForce = B8(nma, 3, 2);
  out.CPKS = B8(nma, 5, 3);
  out.OsnmaEnabled = Bit(mon, 0);
  out.NumberSVs = B8(mon, 1, 5);
  out.NMAHeaderUpdate = B8(mon, 6, 2);
  out.TimSyncEnabled = Bit(sync, 0);
  out.TimSyncStatus = B8(sync, 1, 3);
  const auto diff = static_cast<std::int32_t>(Bits(sync, 4, 4));
  // The nibble is two's complement: 7 stays 7, 8 becomes -8 and 15 becomes -1.
  out.TimSyncReqDiff = diff >= 8 ? diff - 16 : diff;  // four-bit signed
  out.NoData = Bit(warn, 0);
  out.WrongData = Bit(warn, 1);
  out.WrongFlxMac = Bit(warn, 2);
  out.WrongMaclt = Bit(warn, 3);
  // Bytes 5 to 7 are skipped; the three words start at offset 8 and end at 20, where the satellite
  // groups begin.
  const std::uint32_t dsm = r.U4(8), tesla = r.U4(12), gen = r.U4(16);
  out.DSMAuthStatus = B8(dsm, 0, 6);
  out.HashFunction = B8(dsm, 6, 2);
  out.MACFunction = B8(dsm, 8, 2);
  out.PubKeyId = B8(dsm, 10, 4);
  out.MACLookupTable = B8(dsm, 14, 8);
  out.KeySize = B8(dsm, 22, 4);
  out.MACSize = B8(dsm, 26, 4);
  out.FromNVS = Bit(dsm, 30);
  out.TeslaKeyAuthStatus = B8(tesla, 0, 3);
  out.WnSf = static_cast<std::uint16_t>(Bits(tesla, 3, 12));
  // Bits 15 to 29, directly above the 12 bits of WnSf and below the two of ChainId, so the three
  // fields and the key status fill the word.
  out.TowSf = static_cast<std::uint16_t>(Bits(tesla, 15, 15));
  out.ChainId = B8(tesla, 30, 2);
  out.AuthSVs = B8(gen, 0, 6);
  out.AuthNumTim = B8(gen, 6, 6);
  out.TimingAuthResult = B8(gen, 12, 2);
  out.MacAdkdType = B8(gen, 14, 1);
  out.PubKeySrc = B8(gen, 15, 2);
  out.MerkleRootSrc = B8(gen, 17, 2);
  out.MerkleRootVal = Bit(gen, 19);
  out.FutureMerkleRootSrc = B8(gen, 20, 2);
  out.FutureMerkleRootVal = Bit(gen, 22);
  out.PubKeyVal = Bit(gen, 23);
  out.FuturePubKeyVal = Bit(gen, 24);
  out.FuturePubKeySrc = B8(gen, 25, 2);
  out.FuturePubKeyId = B8(gen, 27, 4);
  // NumberSVs keeps the count the receiver reported even when fewer groups arrived, so loop over
  // SVAuth and not up to NumberSVs.
  const std::size_t n = r.Groups(20, 4, out.NumberSVs);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = 20 + i * 4;
    const std::uint32_t word = r.U2(at);
    // The word 0x8405 gives IODE 5, AuthNum 1 and AuthStatus true. The satellite id is the third
    // byte of the group; the fourth is not read.
    out.SVAuth.push_back({static_cast<std::uint16_t>(Bits(word, 0, 10)), B8(word, 10, 5), Bit(word, 15), r.U1(at + 2)});
  }
  return out;
}

// The layout depends on the version byte, which is therefore read after the four-byte minimum
// check and before any other field. Every version except 1 is decoded with the later layout.
std::optional<UBXSecSigPayload> DecodeSecSig(PayloadBytes p) {
  if (p.size() < 4) return std::nullopt;
  const Reader r(p);
  UBXSecSigPayload out;
  out.Version = r.U1(0);
  if (out.Version == 1) {
    // Version 1: jamming and spoofing flags in bytes of their own.
    if (p.size() < 12) return std::nullopt;
    const std::uint32_t jam = r.U1(4), spf = r.U1(8);
    out.JamDetEnabled = Bit(jam, 0);
    out.JammingState = B8(jam, 1, 2);
    out.SpfDetEnabled = Bit(spf, 0);
    out.SpoofDetState = B8(spf, 1, 3);
    // This layout yields no frequency list, so NumCentFreqs stays 0 and CenterFreqs empty.
    return out;
  }
  // Both detectors share one byte here: 0x1D gives jamming detection on with state 2, and spoofing
  // detection on with state 1.
  const std::uint32_t flags = r.U1(1);
  out.JamDetEnabled = Bit(flags, 0);
  out.JammingState = B8(flags, 1, 2);
  out.SpfDetEnabled = Bit(flags, 3);
  out.SpoofDetState = B8(flags, 4, 3);
  out.NumCentFreqs = r.U1(3);
  const std::size_t n = r.Groups(4, 4, out.NumCentFreqs);
  for (std::size_t i = 0; i < n; ++i) {
    // The low 24 bits hold the frequency and bit 24 the jammed flag: 0x011809FC is 1575420 kHz,
    // jammed.
    const std::uint32_t word = r.U4(4 + i * 4);
    out.CenterFreqs.push_back({Bits(word, 0, 24), Bit(word, 24)});
  }
  return out;
}

std::optional<UbxNavTimeTrustedPayload> DecodeNavTimeTrusted(PayloadBytes p) {
  if (p.size() < 40) return std::nullopt;
  const Reader r(p);
  UbxNavTimeTrustedPayload out;
  out.Version = r.U1(0);
  out.RefSys = r.U1(1);
  out.Valid = r.U1(2);
  out.Reserved0 = r.U1(3);
  out.ITow = r.U4(4);
  out.IniWno = r.U2(8);
  out.PropWno = r.U2(10);
  out.IniTow = r.U4(12);
  out.PropTow = r.U4(16);
  out.IniTAcc = r.U4(20);
  out.PropTAcc = r.U4(24);
  out.DeltaS = r.I4(28);
  out.DeltaMs = r.I4(32);
  r.Copy(36, out.Reserved1, 4);
  return out;
}

// Has no repeated part: the last field, at offset 90, ends at byte 92, the length checked first.
std::optional<UBXNavPvtPayload> DecodeNavPvt(PayloadBytes p) {
  if (p.size() < 92) return std::nullopt;
  const Reader r(p);
  UBXNavPvtPayload o;
  o.iTOW = r.U4(0);
  o.Year = r.U2(4);
  o.Month = r.U1(6);
  o.Day = r.U1(7);
  o.Hour = r.U1(8);
  o.Min = r.U1(9);
  o.Sec = r.U1(10);
  o.Valid = r.U1(11);
  o.tAcc = r.U4(12);
  o.Nano = r.I4(16);
  o.FixType = r.U1(20);
  o.Flags = r.U1(21);
  o.Flags2 = r.U1(22);
  o.NumSV = r.U1(23);
  o.Lon = r.I4(24);
  o.Lat = r.I4(28);
  o.Height = r.I4(32);
  o.hMSL = r.I4(36);
  o.hAcc = r.U4(40);
  o.vAcc = r.U4(44);
  o.VelN = r.I4(48);
  o.VelE = r.I4(52);
  o.VelD = r.I4(56);
  o.gSpeed = r.I4(60);
  o.HeadMot = r.I4(64);
  o.sAcc = r.U4(68);
  o.headAcc = r.U4(72);
  o.pDOP = r.U2(76);
  o.Flags3 = r.U2(78);
  r.Copy(80, o.Reserved0, 4);
  o.HeadVeh = r.I4(84);
  o.MagDec = r.I2(88);
  o.MagAcc = r.U2(90);
  return o;
}

std::optional<UBXNavTimeUTCPayload> DecodeNavTimeUTC(PayloadBytes p) {
  if (p.size() < 20) return std::nullopt;
  const Reader r(p);
  UBXNavTimeUTCPayload o;
  o.ITow = r.U4(0);
  o.TAcc = r.U4(4);
  o.Nano = r.I4(8);
  o.Year = r.U2(12);
  o.Month = r.U1(14);
  o.Day = r.U1(15);
  o.Hour = r.U1(16);
  o.Min = r.U1(17);
  o.Sec = r.U1(18);
  o.Valid = r.U1(19);
  return o;
}

std::optional<UbxNavSigPayload> DecodeNavSig(PayloadBytes p) {
  if (p.size() < 8) return std::nullopt;
  const Reader r(p);
  UbxNavSigPayload o;
  o.ITow = r.U4(0);
  o.Version = r.U1(4);
  o.NumSigs = r.U1(5);
  r.Copy(6, o.Reserved0, 2);
  // Signals start at offset 8 and take 16 bytes each, so a payload of 40 bytes holds two, whatever
  // higher number NumSigs states.
  const std::size_t n = r.Groups(8, 16, o.NumSigs);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = 8 + i * 16;
    UbxNavSignal s;
    s.GnssId = r.U1(at);
    s.SvId = r.U1(at + 1);
    s.SigId = r.U1(at + 2);
    s.FreqId = r.U1(at + 3);
    s.PrRes = r.I2(at + 4);
    s.Cno = r.U1(at + 6);
    s.QualityInd = r.U1(at + 7);
    s.CorrSource = r.U1(at + 8);
    s.IonoModel = r.U1(at + 9);
    s.SigFlags = r.U2(at + 10);
    r.Copy(at + 12, s.Reserved1, 4);
    o.Sigs.push_back(s);
  }
  return o;
}

std::optional<UBXMonVerPayload> DecodeMonVer(PayloadBytes p) {
  if (p.size() < 40) return std::nullopt;
  const Reader r(p);
  UBXMonVerPayload o;
  o.SwVersion = r.Text(0, 30);
  o.HwVersion = r.Text(30, 10);
  // The message carries no count of its extensions. Passing the payload size as the limit leaves
  // the division to decide: 100 bytes give (100 - 40) / 30 = 2 texts.
  const std::size_t n = r.Groups(40, 30, p.size());
  for (std::size_t i = 0; i < n; ++i) o.Extensions.push_back(r.Text(40 + i * 30, 30));
  return o;
}

std::string MonVerModel(const UBXMonVerPayload& ver) {
  for (const auto& ext : ver.Extensions) {
    // rfind with start position 0 can match only at the front, so this is a prefix test and "MOD="
    // further inside a text does not count.
    if (ext.rfind("MOD=", 0) != 0) continue;
    std::string model = ext.substr(4);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 0x7F may have.
    for (auto& c : model) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The first matching extension wins. A bare "MOD=" also ends here and gives an empty string,
    // the same result as no match.
    return model;
  }
  return {};
}

}  // namespace velkarin::gnss::ubx
