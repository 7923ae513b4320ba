#include "framework/outputs/output.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "framework/outputs/console.h"
#include "framework/outputs/file.h"
#include "framework/settings.h"

namespace velkarin::framework::outputs {

namespace {

class DiscardOutput : public Output {
 public:
  std::string_view Name() const override { return "discard"; }
  bool Discards() const override { return true; }
  base::Status Write(std::string_view) override { return {}; }
};

constexpr std::array<std::string_view, 3> kKinds = {"console", "file", "discard"};

base::Result<std::unique_ptr<Output>> Build(std::string_view kind, const YAML::Node& section,
                                            const OutputContext& context) {
  if (kind == "console") return ConsoleOutput::FromConfig(section);
  if (kind == "file") {
    auto settings = FileSettings::FromConfig(section, context);
    if (!settings) return base::MakeError(settings.error());
    return std::unique_ptr<Output>(std::make_unique<FileOutput>(std::move(settings.value())));
  }
  return std::unique_ptr<Output>(std::make_unique<DiscardOutput>());
}

bool Known(std::string_view kind) {
  for (auto k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

// The names of the enabled output sections, in the order written.
base::Result<std::vector<std::string>> EnabledKinds(const YAML::Node& outputs) {
  std::vector<std::string> enabled;
  if (!outputs.IsMap()) return enabled;
  for (const auto& entry : outputs) {
    const std::string kind = entry.first.Scalar();
    const YAML::Node& section = entry.second;
    const std::string where = KeyName("output", kind);
    if (!section.IsMap() && !section.IsNull()) {
      return base::MakeError(fmt::format("{}: expected a map of settings", where));
    }
    auto on = ReadBool(section, "enabled", true, where);
    if (!on) return base::MakeError(on.error());
    if (!on.value()) continue;
    if (!Known(kind)) {
      return base::MakeError(fmt::format(
          "{}: unknown output type \"{}\" (the outputs are console, file and discard)", where,
          kind));
    }
    enabled.push_back(kind);
  }
  return enabled;
}

}  // namespace

base::Result<OutputSelection> MakeOutput(const YAML::Node& root, const OutputContext& context) {
  const YAML::Node outputs = Child(root, "output");
  if (outputs.IsDefined() && !outputs.IsMap() && !outputs.IsNull()) {
    return base::MakeError("output: expected a map of output sections");
  }
  auto enabled = EnabledKinds(outputs);
  if (!enabled) return base::MakeError(enabled.error());
  const auto& kinds = enabled.value();
  if (kinds.size() != 1) {
    const std::string found =
        kinds.empty() ? "none is" : fmt::format("{} are: {}", kinds.size(), fmt::join(kinds, ", "));
    return base::MakeError(fmt::format(
        "exactly one output must be enabled (output.console, output.file or output.discard); "
        "{}",
        found));
  }
  const std::string& kind = kinds.front();
  const YAML::Node section = Child(outputs, kind);
  const std::string where = KeyName("output", kind);
  auto bulk = ReadCount(section, "bulk_max_size", 2048, 1, 1 << 20, where);
  if (!bulk) return base::MakeError(bulk.error());
  auto output = Build(kind, section, context);
  if (!output) return base::MakeError(output.error());
  return OutputSelection{std::move(output.value()), static_cast<std::size_t>(bulk.value())};
}

}  // namespace velkarin::framework::outputs
