#include "operator/ssh/startup_config.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "base/text.h"
#include "core/config/config_keys.h"

namespace velkarin::operators::ssh {
namespace {

// The keys whose value is one record of plain fields. The key table lists
// their fields as keys of their own; the listing shows the record as one
// key without a line of its own.
constexpr std::array<std::string_view, 4> kRecordKeys = {
    "clock_sync.advanced.steering.master",
    "clock_sync.advanced.steering.slave",
    "clock_sync.advanced.extended_step_limits.forward",
    "clock_sync.advanced.extended_step_limits.backward",
};

std::vector<std::string> SplitKey(std::string_view key) {
  const std::vector<std::string_view> parts = base::Split(key, '.');
  return {parts.begin(), parts.end()};
}

std::string Indent(std::size_t blanks) { return std::string(blanks, ' '); }

// A value in its default text form: plain values as they are, lists in
// brackets and records in braces, their items separated by blanks, and an
// absent value as "<nil>".
std::string ValueText(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return "<nil>";
  if (node.IsScalar()) return node.Scalar();
  std::vector<std::string> items;
  if (node.IsSequence()) {
    for (const auto& element : node) items.push_back(ValueText(element));
    return fmt::format("[{}]", fmt::join(items, " "));
  }
  for (const auto& member : node) items.push_back(ValueText(member.second));
  return fmt::format("{{{}}}", fmt::join(items, " "));
}

// The node at a dotted key of the tree; an undefined node when absent.
YAML::Node At(const YAML::Node& tree, const std::vector<std::string>& parts) {
  YAML::Node current = tree;
  for (const std::string& part : parts) {
    if (!current.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    const YAML::Node& map = current;  // a const look-up inserts nothing
    const YAML::Node next = map[part];
    current.reset(next);
  }
  return current;
}

void RecordFields(std::string& out, const YAML::Node& record, std::size_t indent) {
  for (const auto& field : record) {
    out += fmt::format("{}{}: {}\n", Indent(indent), field.first.Scalar(), ValueText(field.second));
  }
}

class Listing {
 public:
  explicit Listing(YAML::Node tree) : tree_(std::move(tree)) {}

  // One key of the table; fields of a record key come as the record.
  void Key(const core::KeySpec<core::Config>& spec) {
    std::vector<std::string> parts = SplitKey(spec.key);
    const bool field_of_record = IsRecordField(spec.key);
    if (field_of_record) parts.pop_back();
    if (parts == previous_) return;  // the record was listed with its first field
    ParentComponents(parts);
    if (field_of_record) {
      RecordFields(out_, At(tree_, parts), 2 * parts.size() + 4);
    } else {
      Value(parts, spec);
    }
    previous_ = std::move(parts);
  }

  std::string Text() && { return std::move(out_); }

 private:
  static bool IsRecordField(std::string_view key) {
    const std::size_t dot = key.rfind('.');
    if (dot == std::string_view::npos) return false;
    for (std::string_view record : kRecordKeys) {
      if (key.substr(0, dot) == record) return true;
    }
    return false;
  }

  // The components before the last, each printed once it differs from the
  // previous key's component at its place (and every one after that).
  void ParentComponents(const std::vector<std::string>& parts) {
    bool differs = false;
    for (std::size_t j = 0; j + 1 < parts.size(); ++j) {
      differs = differs || j >= previous_.size() || previous_[j] != parts[j];
      if (differs) out_ += fmt::format("{}{}\n", Indent(2 * (j + 1)), parts[j]);
    }
  }

  void Value(const std::vector<std::string>& parts, const core::KeySpec<core::Config>& spec) {
    const std::size_t indent = 2 * parts.size();
    const YAML::Node value = At(tree_, parts);
    const bool is_list = spec.type.starts_with("list of");
    if (!is_list || !value.IsSequence()) {
      out_ += fmt::format("{}{}: {}\n", Indent(indent), parts.back(), ValueText(value));
      return;
    }
    out_ += fmt::format("{}{}\n", Indent(indent), parts.back());
    std::size_t position = 0;
    for (const auto& element : value) {
      out_ += fmt::format("{}[{}]\n", Indent(indent + 2), position++);
      // Records of the configuration's own lists print field by field; a
      // framework section is one value.
      if (element.IsMap() && spec.type != "list of sections") {
        RecordFields(out_, element, indent + 4);
      } else {
        out_ += fmt::format("{}{}\n", Indent(indent + 4), ValueText(element));
      }
    }
  }

  YAML::Node tree_;
  std::string out_ = "velkarin\n";
  std::vector<std::string> previous_;
};

}  // namespace

std::string GenerateStartupConfig(const core::Config& config) {
  // The exported tree has every key, with the secrets already masked.
  Listing listing(core::ConfigToYaml(config));
  for (const auto& spec : core::ConfigKeys()) listing.Key(spec);
  return std::move(listing).Text();
}

}  // namespace velkarin::operators::ssh
