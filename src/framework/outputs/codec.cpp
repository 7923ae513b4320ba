#include "framework/outputs/codec.h"

#include <fmt/format.h>

#include <chrono>

namespace velkarin::framework::outputs {

namespace {

// RFC 3339 in UTC with the fraction of the second trimmed of trailing zeros.
std::string FormatTimestamp(base::WallTime t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  const nanoseconds ns{t.UnixNanos()};
  const auto secs = floor<seconds>(ns);
  const auto day = floor<days>(secs);
  const year_month_day date{sys_days{day}};
  const hh_mm_ss clock{secs - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()),
                                 unsigned(date.month()), unsigned(date.day()),
                                 clock.hours().count(), clock.minutes().count(),
                                 clock.seconds().count());
  const auto fraction = (ns - secs).count();
  if (fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.';
    text += digits;
  }
  text += 'Z';
  return text;
}

std::string Dump(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void AppendDocument(base::WallTime timestamp, nlohmann::json& fields, bool pretty,
                    std::string& out) {
  if (!fields.is_object()) fields = nlohmann::json::object();
  fields.erase("@timestamp");
  // The map's own order is by key; "@timestamp" goes in front of it.
  const std::string stamp = Dump(FormatTimestamp(timestamp), -1);
  const std::string body = Dump(fields, pretty ? 2 : -1);
  const bool empty = fields.empty();
  if (pretty) {
    out += "{\n  \"@timestamp\": ";
    out += stamp;
    out += empty ? std::string_view("\n}") : std::string_view(",\n");
    if (!empty) out.append(body, 2);
  } else {
    out += "{\"@timestamp\":";
    out += stamp;
    out += empty ? std::string_view("}") : std::string_view(",");
    if (!empty) out.append(body, 1);
  }
  out += '\n';
}

}  // namespace velkarin::framework::outputs
