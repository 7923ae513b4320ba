#pragma once
// The file output: newline-delimited JSON in a rotating set of files,
// <dir>/<filename> (the current one) and <filename>.1 ... <filename>.<n-1>
// (older ones, .1 the newest).
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "framework/outputs/output.h"

namespace velkarin::framework::outputs {

struct FileSettings {
  std::string dir;
  std::string filename;
  std::uint64_t rotate_bytes = 10240 * 1024;
  unsigned number_of_files = 7;
  mode_t permissions = 0600;

  static base::Result<FileSettings> FromConfig(const YAML::Node& section,
                                               const OutputContext& context);
};

class FileOutput : public Output {
 public:
  explicit FileOutput(FileSettings settings) : settings_(std::move(settings)) {}
  ~FileOutput() override;
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  std::string_view Name() const override { return "file"; }
  // Rotates first when the batch would take the current file past the size
  // limit; a batch larger than the limit fills a file on its own.
  base::Status Write(std::string_view documents) override;
  base::Status Open() override;

  const FileSettings& settings() const { return settings_; }
  YAML::Node Settings() const override;

 private:
  std::string PathOf(unsigned index) const;
  base::Status EndTornLine();
  base::Status Rotate();
  base::Status WriteAll(std::string_view documents);
  void CloseFile();

  FileSettings settings_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace velkarin::framework::outputs
