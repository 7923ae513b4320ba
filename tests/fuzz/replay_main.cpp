// Replays a fuzz target's seed corpus under the ordinary compiler, so every
// corpus entry is exercised by the normal test run. Every target links into
// this one executable; the first argument picks the target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace velkarin::fuzz {
namespace {

std::map<std::string, Entry>& Entries() {
  static std::map<std::string, Entry> entries;
  return entries;
}

// In name order, so a target that keeps state between inputs sees the same
// sequence on every run and a failure repeats.
std::vector<std::filesystem::path> CorpusFiles(const char* dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

bool RegisterEntry(const char* name, Entry entry) {
  if (!Entries().emplace(name, entry).second) {
    std::fprintf(stderr, "fuzz target %s is defined twice\n", name);
    std::abort();
  }
  return true;
}

}  // namespace velkarin::fuzz

int main(int argc, char** argv) {
  using namespace velkarin::fuzz;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TARGET CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const auto target = Entries().find(argv[1]);
  if (target == Entries().end()) {
    std::fprintf(stderr, "no fuzz target named %s; the targets are:\n", argv[1]);
    for (const auto& [name, entry] : Entries()) std::fprintf(stderr, "  %s\n", name.c_str());
    return 2;
  }
  int count = 0;
  for (const auto& path : CorpusFiles(argv[2])) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    target->second(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  std::printf("replayed %d corpus entries\n", count);
  return count > 0 ? 0 : 1;
}
