#pragma once
// Where published events go. Exactly one output is enabled in a
// configuration: output.console, output.file or output.discard.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velkarin::framework::outputs {

// An output receives batches of encoded events, each event one JSON document
// ending in a line end. Only the pipeline's one output worker calls it.
class Output {
 public:
  virtual ~Output() = default;
  virtual std::string_view Name() const = 0;
  // Whether documents are indented (then one document spans several lines).
  virtual bool Pretty() const { return false; }
  // Whether the output throws every event away unwritten, so the pipeline
  // need not process or encode them at all.
  virtual bool Discards() const { return false; }
  // Writes the whole batch in one write. On an error the caller keeps the
  // batch and retries it; the file output first takes back any part of the
  // batch it did write, so a retry starts on a line boundary.
  virtual base::Status Write(std::string_view documents) = 0;
  // Makes sure the output can take events (the file output opens its file);
  // Write does the same by itself.
  virtual base::Status Open() { return {}; }
  // The output's own settings in force, defaults included, as a map of the
  // keys of its section (for `export config`).
  virtual YAML::Node Settings() const { return YAML::Node(YAML::NodeType::Map); }
};

// What the outputs take from outside the configuration tree.
struct OutputContext {
  std::string agent_name;   // the plug-in's name: the file output's default file name
  std::string default_dir;  // the file output's default directory
  std::string home;         // path.home: a relative output.file.path is taken from it
};

struct OutputSelection {
  std::unique_ptr<Output> output;
  std::size_t bulk_max_size = 2048;  // the most events written in one batch
};

// Builds the one enabled output from the configuration's root. A section that
// is present is enabled unless it says `enabled: false`.
base::Result<OutputSelection> MakeOutput(const YAML::Node& root, const OutputContext& context);

}  // namespace velkarin::framework::outputs
