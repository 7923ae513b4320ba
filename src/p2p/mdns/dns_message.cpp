/*
 * Turns DNS packets into messages and back. Reading goes through one Reader that keeps its first
 * error, so the parser can read a run of fields and check once afterwards. Writing goes through
 * one Writer that remembers where name suffixes were put, so that later names can point to them.
 * The questions and the three record sections must be read and written in the order of the
 * header's counts, as nothing else marks where one ends. Either direction gives a whole message or
 * an error.
 */
#include "p2p/mdns/dns_message.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

namespace velkarin::p2p::mdns {

namespace {

constexpr std::uint16_t kClassTopBit = 0x8000;
constexpr std::uint8_t kPointerBits = 0xC0;
// Offsets a compression pointer can name (14 bits).
constexpr std::size_t kPointerRange = 0x4000;

// Only ASCII letters change; the bytes of UTF-8 text stay as they are, whatever the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The label a.b becomes a\.b, which SplitName takes back as one label. Other bytes, even zero, are
// kept raw.
void AppendLabel(std::string& name, std::span<const std::uint8_t> label) {
  for (const std::uint8_t b : label) {
    if (b == '.' || b == '\\') name += '\\';
    name += static_cast<char>(b);
  }
}

// Reads big-endian fields and names. The first failure is kept and ends
// the reading: later reads give zeros.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return packet_.size() - pos_; }

  void Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    // With the position at the end nothing is left to read, so a later Take of one byte or more
    // comes back empty.
    pos_ = packet_.size();
  }

  std::span<const std::uint8_t> Take(std::size_t n) {
    if (packet_.size() - pos_ < n) {
      Fail("dns: truncated message");
      return {};
    }
    const auto out = packet_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint8_t U8() {
    const auto b = Take(1);
    return b.empty() ? 0 : b[0];
  }
  std::uint16_t U16() {
    const auto b = Take(2);
    return b.empty() ? 0 : static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }
  std::uint32_t U32() {
    // Read in a statement of its own: within one expression C++ does not fix which operand is
    // evaluated first, and the halves could change places.
    const std::uint32_t high = U16();
    return high << 16 | U16();
  }
  // A class field: the class and its top bit (cache flush in a record, a
  // unicast response asked for in a question).
  std::pair<std::uint16_t, bool> Class() {
    const std::uint16_t v = U16();
    return {static_cast<std::uint16_t>(v & ~kClassTopBit), (v & kClassTopBit) != 0};
  }

  // A name at the current position, which moves past the name's bytes
  // there (up to and with its first pointer).
  std::string Name() {
    std::string name;
    std::size_t wire = 1;  // the root's zero byte
    std::size_t at = pos_;
    std::size_t segment = pos_;  // where the labels now being read began
    bool jumped = false;
    for (int jumps = 0;;) {
      if (at >= packet_.size()) return FailName("dns: truncated name");
      const std::uint8_t length = packet_[at];
      if ((length & kPointerBits) == kPointerBits) {
        if (at + 1 >= packet_.size()) return FailName("dns: truncated name");
        // The low six bits and the next byte make the offset: C0 0C gives 12, the first byte after
        // the header.
        const std::size_t target = static_cast<std::size_t>(length & ~kPointerBits) << 8 | packet_[at + 1];
        // Pointing only before the labels already read rules out loops.
        if (target >= segment) return FailName("dns: compression pointer does not point back");
        if (++jumps > kMaxNameJumps) return FailName("dns: too many compression pointers");
        // Only the first pointer sets where reading goes on. The rest of the name lies elsewhere
        // in the packet, and the next field follows these two bytes.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        // The bound shrinks with each jump: after a jump to byte 20 the next must go below 20,
        // even if the labels read from there run on to byte 30.
        at = segment = target;
        continue;
      }
      if ((length & kPointerBits) != 0) return FailName("dns: label longer than 63 bytes");
      if (length == 0) {
        if (!jumped) pos_ = at + 1;
        return name;
      }
      // Counted across jumps, so labels reached through pointers use up the limit too. The name
      // velkarin.local comes to 1 + 9 + 6 = 16.
      wire += length + 1u;
      if (wire > kMaxName) return FailName("dns: name longer than 255 bytes");
      if (packet_.size() - at - 1 < length) return FailName("dns: truncated name");
      if (!name.empty()) name += '.';
      AppendLabel(name, packet_.subspan(at + 1, length));
      at += 1u + length;
    }
  }

 private:
  std::string FailName(std::string why) {
    Fail(std::move(why));
    return {};
  }

  std::span<const std::uint8_t> packet_;
  std::size_t pos_ = 0;
  std::string error_;
};

// The record's data, whose length `size` the record gave; false for a
// type that is skipped.
bool ReadData(Reader& r, DnsRecord& record, std::size_t size) {
  // ReadRecords has checked that size bytes remain, so end lies within the packet. A name may
  // point to bytes outside the data, but the position must finish exactly at end.
  const std::size_t end = r.pos() + size;
  switch (static_cast<DnsType>(record.type)) {
    case DnsType::kPtr:
      record.ptr = r.Name();
      break;
    case DnsType::kSrv:
      record.srv.priority = r.U16();
      record.srv.weight = r.U16();
      record.srv.port = r.U16();
      record.srv.target = r.Name();
      break;
    case DnsType::kTxt:
      // Each string is a length byte and that many bytes. One that runs past end is caught by the
      // check after the switch; empty data gives no strings.
      while (r.pos() < end && !r.failed()) {
        const auto text = r.Take(r.U8());
        record.texts.emplace_back(text.begin(), text.end());
      }
      break;
    case DnsType::kA:
    case DnsType::kAaaa:
      if (size != (record.type == static_cast<std::uint16_t>(DnsType::kA) ? 4u : 16u)) {
        r.Fail("dns: address record of the wrong length");
      }
      record.address = platform::IPAddress::FromBytes(r.Take(size));
      break;
    default:
      // Stepping over the data keeps the next record in line, and false keeps this one out of the
      // list.
      r.Take(size);
      return false;
  }
  if (r.pos() != end) r.Fail("dns: record data of the wrong length");
  return true;
}

void ReadRecords(Reader& r, std::uint16_t count, std::vector<DnsRecord>& out) {
  // The count is only the packet's claim, so no space is reserved for it. The loop stops at the
  // first failure, and a count of 65535 costs no more than the bytes present.
  for (std::uint16_t i = 0; i < count && !r.failed(); ++i) {
    DnsRecord record;
    record.name = r.Name();
    record.type = r.U16();
    std::tie(record.klass, record.cache_flush) = r.Class();
    record.ttl = r.U32();
    const std::uint16_t size = r.U16();
    if (size > r.remaining()) r.Fail("dns: truncated record");
    if (r.failed()) return;
    if (ReadData(r, record, size) && !r.failed()) out.push_back(std::move(record));
  }
}

// A name's labels, escapes undone; an error for an empty label, a label
// or name too long, or a dangling backslash.
base::Result<std::vector<std::string>> SplitName(std::string_view name) {
  std::vector<std::string> labels;
  if (name.empty()) return labels;
  labels.emplace_back();
  std::size_t wire = 1;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // An escaped dot does not get here, since the backslash case below takes the character after
    // it.
    if (c == '.') {
      labels.emplace_back();
      continue;
    }
    if (c == '\\') {
      if (++i == name.size()) return base::MakeError("dns: name ends in a backslash");
      c = name[i];
    }
    labels.back() += c;
  }
  // Checked after splitting, so escaping backslashes do not count towards the lengths. A leading,
  // trailing or doubled dot has left an empty label and is refused.
  for (const auto& label : labels) {
    if (label.empty()) return base::MakeError("dns: empty label in " + std::string(name));
    if (label.size() > kMaxLabel) return base::MakeError("dns: label longer than 63 bytes");
    wire += label.size() + 1;
  }
  if (wire > kMaxName) return base::MakeError("dns: name longer than 255 bytes");
  return labels;
}

class Writer {
 public:
  std::vector<std::uint8_t>& bytes() { return out_; }

  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Append(std::string_view bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  // Writes the name; its longest suffix written before becomes a pointer.
  base::Status Name(std::string_view name) {
    auto labels = SplitName(name);
    if (!labels.ok()) return base::MakeError(labels.error());
    // Tries the whole name, then ever shorter ends of it. If velkarin.local was written at 12,
    // local is known at 21, and x.local becomes the label x and the pointer C0 15.
    for (std::size_t i = 0; i < labels->size(); ++i) {
      const std::string key = SuffixKey(*labels, i);
      const auto known = std::find_if(written_.begin(), written_.end(), [&](const auto& w) { return w.first == key; });
      if (known != written_.end()) {
        U16(static_cast<std::uint16_t>(0xC000 | known->second));
        return {};
      }
      // A later offset does not fit a pointer's 14 bits, so it is not remembered. Such offsets can
      // occur because the message size is checked only once everything is written.
      if (out_.size() < kPointerRange) written_.emplace_back(key, out_.size());
      U8(static_cast<std::uint8_t>((*labels)[i].size()));
      Append((*labels)[i]);
    }
    U8(0);
    return {};
  }

 private:
  // The labels from i on in wire form. Case counts, so that a name reads
  // back spelt as it was written.
  static std::string SuffixKey(const std::vector<std::string>& labels, std::size_t i) {
    // The length before each label keeps the single label a.b apart from the two labels a and b.
    std::string key;
    for (; i < labels.size(); ++i) {
      key += static_cast<char>(labels[i].size());
      key += labels[i];
    }
    return key;
  }

  std::vector<std::uint8_t> out_;
  std::vector<std::pair<std::string, std::size_t>> written_;
};

base::Status WriteData(Writer& w, const DnsRecord& record) {
  switch (static_cast<DnsType>(record.type)) {
    case DnsType::kPtr:
      return w.Name(record.ptr);
    case DnsType::kSrv:
      w.U16(record.srv.priority);
      w.U16(record.srv.weight);
      w.U16(record.srv.port);
      return w.Name(record.srv.target);
    case DnsType::kTxt:
      for (const auto& text : record.texts) {
        // The length goes into one byte, where 256 would be cut to 0.
        if (text.size() > kMaxTxtString) return base::MakeError("dns: TXT string longer than 255 bytes");
        w.U8(static_cast<std::uint8_t>(text.size()));
        w.Append(text);
      }
      return {};
    case DnsType::kA:
    case DnsType::kAaaa: {
      const std::size_t size = record.type == static_cast<std::uint16_t>(DnsType::kA) ? 4 : 16;
      if (record.address.size != size) return base::MakeError("dns: address of the wrong length");
      for (const std::uint8_t b : record.address.Span()) w.U8(b);
      return {};
    }
    default:
      return base::MakeError("dns: cannot write a record of type " + std::to_string(record.type));
  }
}

base::Status WriteRecord(Writer& w, const DnsRecord& record) {
  if (auto s = w.Name(record.name); !s) return s;
  w.U16(record.type);
  w.U16(static_cast<std::uint16_t>(record.klass | (record.cache_flush ? kClassTopBit : 0)));
  w.U32(record.ttl);
  // The data's length is known only after its names are compressed, so two zero bytes hold its
  // place and are filled in afterwards.
  const std::size_t length_at = w.bytes().size();
  w.U16(0);
  if (auto s = WriteData(w, record); !s) return s;
  // The 2 is the length field itself. An IPv4 address gives a size of 4, stored as 00 04.
  const std::size_t size = w.bytes().size() - length_at - 2;
  if (size > 0xFFFF) return base::MakeError("dns: record data longer than 65535 bytes");
  w.bytes()[length_at] = static_cast<std::uint8_t>(size >> 8);
  w.bytes()[length_at + 1] = static_cast<std::uint8_t>(size);
  return {};
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return Lower(x) == Lower(y); });
}

base::Result<DnsMessage> ParseDnsMessage(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxDnsMessage) return base::MakeError("dns: message longer than 9000 bytes");
  Reader r(packet);
  DnsMessage message;
  message.id = r.U16();
  message.flags = r.U16();
  std::array<std::uint16_t, 4> counts{};
  for (auto& count : counts) count = r.U16();
  for (std::uint16_t i = 0; i < counts[0] && !r.failed(); ++i) {
    DnsQuestion question;
    question.name = r.Name();
    question.type = r.U16();
    std::tie(question.klass, question.unicast_response) = r.Class();
    if (!r.failed()) message.questions.push_back(std::move(question));
  }
  ReadRecords(r, counts[1], message.answers);
  ReadRecords(r, counts[2], message.authorities);
  ReadRecords(r, counts[3], message.additionals);
  if (r.failed()) return base::MakeError(r.error());
  return message;
}

base::Result<std::vector<std::uint8_t>> WriteDnsMessage(const DnsMessage& message) {
  const std::array<std::size_t, 4> counts{message.questions.size(), message.answers.size(),
                                          message.authorities.size(), message.additionals.size()};
  // Checked before the casts below, which would turn 65536 into 0.
  if (std::any_of(counts.begin(), counts.end(), [](std::size_t n) { return n > 0xFFFF; })) {
    return base::MakeError("dns: more than 65535 entries in a section");
  }
  Writer w;
  w.U16(message.id);
  w.U16(message.flags);
  for (const std::size_t n : counts) w.U16(static_cast<std::uint16_t>(n));
  for (const auto& question : message.questions) {
    if (auto s = w.Name(question.name); !s) return base::MakeError(s.error());
    w.U16(question.type);
    w.U16(static_cast<std::uint16_t>(question.klass | (question.unicast_response ? kClassTopBit : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& record : *section) {
      if (auto s = WriteRecord(w, record); !s) return base::MakeError(s.error());
    }
  }
  if (w.bytes().size() > kMaxDnsMessage) return base::MakeError("dns: message longer than 9000 bytes");
  // Bytes returns a reference, so without the move the whole buffer would be copied.
  return std::move(w.bytes());
}

}  // namespace velkarin::p2p::mdns
