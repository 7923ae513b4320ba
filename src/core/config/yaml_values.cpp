/*
 * Converts single YAML scalars into typed values, with ReadText as the common first step: it
 * rejects maps, lists and empty values, and the flag, float and integer readers then work on the
 * plain text it returns. Failures come back as errors built by three small helpers, for a wrong
 * shape, an unreadable text and a value out of range, so their wording is the same whichever
 * reader fails.
 */
#include "core/config/yaml_values.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "framework/settings.h"

namespace velkarin::core {

using base::MakeError;
using base::Result;

namespace {

// For key "port", text "abc" and type "uint16" this reads: port: value "abc" is not a valid
// uint16.
base::Error NotValid(std::string_view key, std::string_view text, std::string_view type) {
  return MakeError(fmt::format("{}: value \"{}\" is not a valid {}", key, text, type));
}

// Used for a text that is a number but does not fit, as in: port: value 70000 out of range for
// uint16.
base::Error OutOfRange(std::string_view key, std::string_view text, std::string_view type) {
  return MakeError(fmt::format("{}: value {} out of range for {}", key, text, type));
}

// Splits an optional leading sign off the text.
std::string_view StripSign(std::string_view text, bool& negative) {
  // Set before the test so that the caller's flag is defined for an empty or unsigned text too. At
  // most one sign is removed: "--5" leaves "-5".
  negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  return text;
}

}  // namespace

// A key written with no value is a null node and is described as "nothing", so the message tells
// it apart from a scalar.
std::string_view DescribeNode(const YAML::Node& node) {
  if (node.IsMap()) return "a map";
  if (node.IsSequence()) return "a list";
  if (node.IsNull()) return "nothing";
  return "a value";
}

base::Error WrongShape(std::string_view key, std::string_view what, const YAML::Node& found) {
  return MakeError(fmt::format("{}: expected {}, found {}", key, what, DescribeNode(found)));
}

// A null node is not a scalar to yaml-cpp, so "key:" with nothing after it fails here, whereas a
// quoted empty string passes as an empty text.
Result<std::string> ReadText(const YAML::Node& value, std::string_view key) {
  if (!value.IsScalar()) return WrongShape(key, "a single value", value);
  return value.Scalar();
}

Result<bool> ReadFlag(const YAML::Node& value, std::string_view key) {
  auto text = ReadText(value, key);
  // Passes on ReadText's message unchanged, as it already names the key.
  if (!text) return MakeError(text.error());
  if (auto flag = framework::ParseFlag(text.value())) return *flag;
  return NotValid(key, text.value(), "flag");
}

// Tells the two failures apart by the words "out of range" in the parser's message. If base's
// integer parser worded that differently, numbers too large for the type would be reported as not
// valid instead.
base::Error IntegerError(std::string_view key, std::string_view text, std::string_view type,
                         const std::string& parse_error) {
  if (parse_error.find("out of range") != std::string::npos) return OutOfRange(key, text, type);
  return NotValid(key, text, type);
}

Result<double> ReadFloat(const YAML::Node& value, std::string_view key, std::string_view type,
                         double max_magnitude) {
  auto text = ReadText(value, key);
  if (!text) return MakeError(text.error());
  const std::string& t = text.value();
  bool negative = false;
  // from_chars accepts no leading '+', so the sign is taken off here and applied again at the
  // return: "-1.5e3" becomes negative = true and body "1.5e3", which reads as 1500 and returns
  // -1500. The view points into text, which must outlive it.
  const std::string_view body = StripSign(t, negative);
  // from_chars would also take "inf", "nan" and a second sign.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return NotValid(key, t, type);
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // A number that a double cannot hold, such as "1e999", is reported as a range error before the
  // general failure test below would call it not valid.
  if (ec == std::errc::result_out_of_range) return OutOfRange(key, t, type);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer has to be checked: "1.5x" and "0x10" are refused here. A lone "." passes the
  // first-character test above and fails here through ec.
  if (ec != std::errc() || end != body.data() + body.size()) return NotValid(key, t, type);
  // The limit is inclusive: a magnitude equal to max_magnitude is accepted.
  if (!std::isfinite(v) || std::fabs(v) > max_magnitude) return OutOfRange(key, t, type);
  return negative ? -v : v;
}

}  // namespace velkarin::core
