#include "base/go_duration.h"

#include <array>

namespace velkarin::base {

namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative value

// Writes the fraction of value (of the given number of digits) into the end
// of buf before *w, trailing zeros dropped, and returns value without it.
std::uint64_t WriteFraction(char* buf, std::size_t& w, std::uint64_t value, int digits) {
  bool printed = false;
  for (int i = 0; i < digits; ++i) {
    const auto digit = static_cast<char>(value % 10);
    printed = printed || digit != 0;
    if (printed) buf[--w] = static_cast<char>('0' + digit);
    value /= 10;
  }
  if (printed) buf[--w] = '.';
  return value;
}

void WriteInteger(char* buf, std::size_t& w, std::uint64_t value) {
  do {
    buf[--w] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
}

void WriteText(char* buf, std::size_t& w, std::string_view text) {
  for (auto it = text.rbegin(); it != text.rend(); ++it) buf[--w] = *it;
}

// Writes a magnitude below one second as a whole number and fraction of the
// largest unit that keeps a whole part.
void WriteSubsecond(char* buf, std::size_t& w, std::uint64_t u) {
  int digits = 0;
  if (u < 1'000) {
    WriteText(buf, w, "ns");
  } else if (u < 1'000'000) {
    WriteText(buf, w, "\u00b5s");
    digits = 3;
  } else {
    WriteText(buf, w, "ms");
    digits = 6;
  }
  WriteInteger(buf, w, WriteFraction(buf, w, u, digits));
}

void WriteSeconds(char* buf, std::size_t& w, std::uint64_t u) {
  buf[--w] = 's';
  u = WriteFraction(buf, w, u, 9);
  WriteInteger(buf, w, u % 60);
  u /= 60;
  if (u == 0) return;
  buf[--w] = 'm';
  WriteInteger(buf, w, u % 60);
  u /= 60;
  if (u == 0) return;
  buf[--w] = 'h';
  WriteInteger(buf, w, u);
}

// Quotes a text the way duration errors show it: only '"' and '\' escaped
// with a backslash, control and non-ASCII bytes as \xHH.
std::string QuoteForError(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

Error Invalid(std::string_view text) { return MakeError("time: invalid duration " + QuoteForError(text)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading digits; false when the value passes 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& value) {
  value = 0;
  while (!s.empty() && IsDigit(s.front())) {
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(s.front() - '0');
    if (value > kLimit) return false;
    s.remove_prefix(1);
  }
  return true;
}

// Reads fraction digits; past the precision a 64-bit value can hold the
// remaining digits are consumed without effect.
struct Fraction {
  std::uint64_t value = 0;
  double scale = 1;
};
Fraction LeadingFraction(std::string_view& s) {
  Fraction f;
  bool overflow = false;
  for (; !s.empty() && IsDigit(s.front()); s.remove_prefix(1)) {
    if (overflow) continue;
    if (f.value > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t next = f.value * 10 + static_cast<std::uint64_t>(s.front() - '0');
    if (next > kLimit) {
      overflow = true;
      continue;
    }
    f.value = next;
    f.scale *= 10;
  }
  return f;
}

std::optional<std::uint64_t> UnitNanos(std::string_view unit) {
  struct Unit {
    std::string_view name;
    std::uint64_t nanos;
  };
  static constexpr std::array<Unit, 8> kUnits{{{"ns", 1},
                                               {"us", 1'000},
                                               {"\u00b5s", 1'000},  // micro sign
                                               {"\u03bcs", 1'000},  // Greek small mu
                                               {"ms", 1'000'000},
                                               {"s", 1'000'000'000},
                                               {"m", 60'000'000'000},
                                               {"h", 3'600'000'000'000}}};
  for (const Unit& u : kUnits) {
    if (u.name == unit) return u.nanos;
  }
  return std::nullopt;
}

// Reads one number with its unit from the front of s and adds its
// magnitude to total.
Status ReadComponent(std::string_view& s, std::string_view original, std::uint64_t& total) {
  if (!(s.front() == '.' || IsDigit(s.front()))) return Invalid(original);
  const std::size_t before = s.size();
  std::uint64_t whole = 0;
  if (!LeadingInt(s, whole)) return Invalid(original);
  const bool has_whole = s.size() != before;
  Fraction fraction;
  bool has_fraction = false;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    const std::size_t at = s.size();
    fraction = LeadingFraction(s);
    has_fraction = s.size() != at;
  }
  if (!has_whole && !has_fraction) return Invalid(original);
  std::size_t i = 0;
  while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
  if (i == 0) return MakeError("time: missing unit in duration " + QuoteForError(original));
  const std::string_view unit_text = s.substr(0, i);
  s.remove_prefix(i);
  const std::optional<std::uint64_t> unit = UnitNanos(unit_text);
  if (!unit) {
    return MakeError("time: unknown unit " + QuoteForError(unit_text) + " in duration " + QuoteForError(original));
  }
  if (whole > kLimit / *unit) return Invalid(original);
  whole *= *unit;
  if (fraction.value > 0) {
    // Double precision keeps fractions of an hour exact to the nanosecond.
    whole += static_cast<std::uint64_t>(static_cast<double>(fraction.value) *
                                        (static_cast<double>(*unit) / fraction.scale));
    if (whole > kLimit) return Invalid(original);
  }
  total += whole;
  if (total > kLimit) return Invalid(original);
  return {};
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Room for the longest text, -2562047h47m16.854775808s.
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  const std::int64_t n = d.count();
  const std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    WriteSubsecond(buf.data(), w, u);
  } else {
    WriteSeconds(buf.data(), w, u);
  }
  if (n < 0) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return Invalid(text);
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (Status status = ReadComponent(s, text, total); !status) return MakeError(status.error());
  }
  if (negative) return Duration{static_cast<std::int64_t>(0 - total)};
  if (total > kLimit - 1) return Invalid(text);
  return Duration{static_cast<std::int64_t>(total)};
}

std::optional<Duration> MultiplyDuration(std::int64_t count, Duration unit) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(count, unit.count(), &product)) return std::nullopt;
  return Duration{product};
}

}  // namespace velkarin::base
