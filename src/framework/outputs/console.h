#pragma once
// The console output: one JSON document per line on stdout or stderr.
#include <cstdio>

#include "framework/outputs/output.h"

namespace velkarin::framework::outputs {

class ConsoleOutput : public Output {
 public:
  // `stream` is stdout or stderr.
  ConsoleOutput(std::FILE* stream, bool pretty) : stream_(stream), pretty_(pretty) {}
  static base::Result<std::unique_ptr<Output>> FromConfig(const YAML::Node& section);

  std::string_view Name() const override { return "console"; }
  bool Pretty() const override { return pretty_; }
  base::Status Write(std::string_view documents) override;
  YAML::Node Settings() const override;

 private:
  std::FILE* stream_;
  bool pretty_;
};

}  // namespace velkarin::framework::outputs
