/*
 * Turns nodes of a YAML tree into typed settings and tells which dotted keys the framework reads.
 * The readers share one path: Child fetches the node, an absent or null one yields the fallback, a
 * map or list is refused, and the scalar's text is converted by the strict rules here. Errors
 * carry the full dotted name built by KeyName. LeafKeys flattens a tree into the same dotted
 * notation that FrameworkKnowsKey tests, so its results can be passed straight to it.
 */
#include "framework/settings.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "base/text.h"

namespace velkarin::framework {

std::optional<bool> ParseFlag(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char matters: std::tolower is undefined for a negative char, which a
  // non-ASCII byte can be.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

base::Error NotAFlag(std::string_view key, std::string_view text) {
  return base::MakeError(fmt::format("{}: \"{}\" is not a flag (true/false, yes/no, on/off)", key, text));
}

YAML::Node Child(const YAML::Node& node, std::string_view key) {
  if (!node.IsDefined() || !node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  const YAML::Node& map = node;
  YAML::Node child = map[std::string(key)];
  // A missing key gives a node that throws on use; hand back a plain
  // undefined one instead.
  if (!child.IsDefined()) return YAML::Node(YAML::NodeType::Undefined);
  return child;
}

std::string KeyName(std::string_view where, std::string_view key) {
  if (where.empty()) return std::string(key);
  return fmt::format("{}.{}", where, key);
}

namespace {
// The text of a key that is set; maps and lists are refused.
base::Result<std::string> ScalarOf(const YAML::Node& value, std::string_view name) {
  if (!value.IsScalar()) return base::MakeError(fmt::format("{}: expected a single value", name));
  return value.Scalar();
}
// An explicit null, such as "key:" with nothing after it, counts as absent and so selects the
// fallback.
bool Absent(const YAML::Node& value) { return !value.IsDefined() || value.IsNull(); }
}  // namespace

base::Result<std::string> ReadText(const YAML::Node& section, std::string_view key,
                                   std::string fallback, std::string_view where) {
  const YAML::Node value = Child(section, key);
  if (Absent(value)) return fallback;
  return ScalarOf(value, KeyName(where, key));
}

base::Result<bool> ReadBool(const YAML::Node& section, std::string_view key, bool fallback,
                            std::string_view where) {
  const YAML::Node value = Child(section, key);
  if (Absent(value)) return fallback;
  auto text = ScalarOf(value, KeyName(where, key));
  if (!text) return base::MakeError(text.error());
  if (auto flag = ParseFlag(text.value())) return *flag;
  return NotAFlag(KeyName(where, key), text.value());
}

base::Result<std::uint64_t> ReadCount(const YAML::Node& section, std::string_view key,
                                      std::uint64_t fallback, std::uint64_t min,
                                      std::uint64_t max, std::string_view where) {
  const YAML::Node value = Child(section, key);
  if (Absent(value)) return fallback;
  const std::string name = KeyName(where, key);
  auto text = ScalarOf(value, name);
  if (!text) return base::MakeError(text.error());
  std::string_view t = text.value();
  // from_chars takes no leading plus, so one is dropped: "+5" reads as 5, while "++5" and a lone
  // "+" still fail.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // On overflow from_chars still moves end past all the digits, so "99999999999999999999" is whole
  // and gets the range error below, while "12x" stops at the x and is refused as not a number.
  const bool whole = !t.empty() && end == t.data() + t.size();
  if (!whole || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return base::MakeError(fmt::format("{}: \"{}\" is not a whole number", name, text.value()));
  }
  // Overflow leaves n at 0, which could lie within the bounds, so the error code is tested too.
  if (ec == std::errc::result_out_of_range || n < min || n > max) {
    return base::MakeError(
        fmt::format("{}: {} is outside {}..{}", name, text.value(), min, max));
  }
  return n;
}

namespace {

// "*" matches one part; a final "**" matches anything below.
constexpr std::string_view kFrameworkKeys[] = {
    "name", "tags.*", "fields.**", "processors.**",
    "path.home", "path.config", "path.data", "path.logs",
    "queue.mem.events",
    "logging.level", "logging.to_stderr", "logging.to_files", "logging.files.path", "logging.files.name",
    "logging.selectors.*",
    "output.*.enabled", "output.*.bulk_max_size",
    "output.console.pretty", "output.console.stream",
    "output.file.path", "output.file.filename", "output.file.rotate_every_kb", "output.file.number_of_files",
    "output.file.permissions",
};

// Whether the key is the pattern, on the way to it, or below its "**".
bool Matches(std::string_view pattern, std::string_view dotted) {
  const auto want = base::Split(pattern, '.');
  const auto have = base::Split(dotted, '.');
  for (std::size_t i = 0; i < have.size(); ++i) {
    // The key goes deeper than the pattern, as "path.home.x" does against "path.home".
    if (i == want.size()) return false;
    if (want[i] == "**") return true;
    if (want[i] != "*" && want[i] != have[i]) return false;
  }
  // The key ran out first or together with the pattern, so a section such as "output.file" matches
  // "output.file.path", and "fields" matches "fields.**".
  return true;
}

// Walks depth first, extending the dotted name at each level: for {a: [{b: 1}]} it goes from "" to
// "a", "a.0" and "a.0.b", and stores only the last.
void CollectLeaves(const YAML::Node& node, const std::string& at, std::vector<std::string>& out) {
  const bool map = node.IsMap() && node.size() > 0;
  const bool list = node.IsSequence() && node.size() > 0;
  if (!map && !list) {
    // A root that is itself a leaf has no name, so an empty tree gives an empty list.
    if (!at.empty()) out.push_back(at);
    return;
  }
  std::size_t index = 0;
  for (const auto& entry : node) {
    if (map) {
      CollectLeaves(entry.second, KeyName(at, entry.first.Scalar()), out);
    } else {
      CollectLeaves(entry, KeyName(at, std::to_string(index++)), out);
    }
  }
}

}  // namespace

bool FrameworkKnowsKey(std::string_view dotted) {
  for (const auto pattern : kFrameworkKeys) {
    if (Matches(pattern, dotted)) return true;
  }
  return false;
}

std::vector<std::string> LeafKeys(const YAML::Node& tree) {
  std::vector<std::string> out;
  CollectLeaves(tree, "", out);
  return out;
}

}  // namespace velkarin::framework
