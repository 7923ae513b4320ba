// The file output (settings, rotation, permissions, failed writes) and the
// documents the outputs write.
#include "framework/outputs/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "framework/outputs/codec.h"
#include "framework/support/temp_dir.h"

namespace velkarin::framework::outputs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A batch of `lines` lines of `width` bytes each (line end included), the
// lines tagged with the batch number so their order can be checked.
std::string Batch(int number, int lines, std::size_t width) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    std::string line = "{\"batch\":" + std::to_string(number) + ",\"pad\":\"";
    line.append(width - line.size() - 3, 'x');
    line += "\"}\n";
    out += line;
  }
  return out;
}

// --- settings ---

TEST(FileSettingsTest, DefaultsComeFromTheAgentAndContext) {
  auto s = FileSettings::FromConfig(YAML::Node(), {"edge-7", "/var/lib/velkarin", ""});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s.value().dir, "/var/lib/velkarin");
  EXPECT_EQ(s.value().filename, "edge-7");
  EXPECT_EQ(s.value().rotate_bytes, 10240u * 1024);
  EXPECT_EQ(s.value().number_of_files, 7u);
  EXPECT_EQ(s.value().permissions, 0600u);

  auto given = FileSettings::FromConfig(
      YAML::Load("{path: /tmp/out, filename: events, rotate_every_kb: 1, number_of_files: 2, "
                 "permissions: '0640'}"),
      {"edge-7", "", ""});
  ASSERT_TRUE(given.ok()) << given.error();
  EXPECT_EQ(given.value().dir, "/tmp/out");
  EXPECT_EQ(given.value().filename, "events");
  EXPECT_EQ(given.value().rotate_bytes, 1024u);
  EXPECT_EQ(given.value().number_of_files, 2u);
  EXPECT_EQ(given.value().permissions, 0640u);

  // A relative path is taken from path.home, as the log paths are.
  auto relative = FileSettings::FromConfig(YAML::Load("{path: out}"), {"edge-7", "", "/srv/agent"});
  ASSERT_TRUE(relative.ok()) << relative.error();
  EXPECT_EQ(relative.value().dir, "/srv/agent/out");
}

TEST(FileSettingsTest, BadSettingsAreRefusedByName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{permissions: 0800}", "output.file.permissions"},
      {"{permissions: rw-------}", "output.file.permissions"},
      {"{permissions: '01777'}", "output.file.permissions"},
      {"{number_of_files: 1}", "output.file.number_of_files"},
      {"{number_of_files: 1025}", "output.file.number_of_files"},
      {"{rotate_every_kb: 0}", "output.file.rotate_every_kb"},
      {"{rotate_every_kb: -5}", "output.file.rotate_every_kb"},
      {"{rotate_every_kb: 99999999999999999999999}", "output.file.rotate_every_kb"},
      {"{filename: a/b}", "output.file.filename"},
      {"{filename: ..}", "output.file.filename"},
      {"{path: {a: b}}", "output.file.path"},
  };
  for (const auto& [yaml, key] : cases) {
    SCOPED_TRACE(yaml);
    auto s = FileSettings::FromConfig(YAML::Load(yaml), {"edge-7", "/tmp", ""});
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error(), HasSubstr(key));
  }
  auto no_dir = FileSettings::FromConfig(YAML::Node(), {"edge-7", "", ""});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_THAT(no_dir.error(), HasSubstr("output.file.path"));
}

// --- rotation and permissions ---

FileSettings SettingsIn(const fs::path& dir, std::uint64_t rotate_bytes, unsigned files,
                        mode_t mode = 0600) {
  FileSettings s;
  s.dir = (dir / "out").string();  // made on first write
  s.filename = "events";
  s.rotate_bytes = rotate_bytes;
  s.number_of_files = files;
  s.permissions = mode;
  return s;
}

TEST(FileOutputTest, RotationKeepsNumberOfFilesAndWholeBatches) {
  TempDir tmp;
  FileOutput output(SettingsIn(tmp.path(), 1024, 3));
  // Batches of 400 bytes: two fit in a file of 1 KiB, a third rotates.
  for (int b = 0; b < 10; ++b) ASSERT_TRUE(output.Write(Batch(b, 4, 100)).ok()) << b;

  const fs::path dir = tmp.path() / "out";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"events", "events.1", "events.2"}));
  // Newest in the current file, older ones in .1 and .2, each batch whole.
  EXPECT_EQ(ReadAll(dir / "events"), Batch(8, 4, 100) + Batch(9, 4, 100));
  EXPECT_EQ(ReadAll(dir / "events.1"), Batch(6, 4, 100) + Batch(7, 4, 100));
  EXPECT_EQ(ReadAll(dir / "events.2"), Batch(4, 4, 100) + Batch(5, 4, 100));
}

TEST(FileOutputTest, BatchLargerThanTheLimitFillsAFileOfItsOwn) {
  TempDir tmp;
  FileOutput output(SettingsIn(tmp.path(), 1024, 4));
  ASSERT_TRUE(output.Write(Batch(0, 1, 100)).ok());
  ASSERT_TRUE(output.Write(Batch(1, 30, 100)).ok());  // 3000 bytes
  ASSERT_TRUE(output.Write(Batch(2, 1, 100)).ok());
  const fs::path dir = tmp.path() / "out";
  EXPECT_EQ(ReadAll(dir / "events.2"), Batch(0, 1, 100));
  EXPECT_EQ(ReadAll(dir / "events.1"), Batch(1, 30, 100));
  EXPECT_EQ(ReadAll(dir / "events"), Batch(2, 1, 100));
}

TEST(FileOutputTest, FilesGetTheConfiguredPermissions) {
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
    SCOPED_TRACE(mode);
    TempDir tmp;
    const fs::path dir = tmp.path() / "out";
    fs::create_directories(dir);
    // A file left by an earlier run with other permissions is corrected.
    std::ofstream(dir / "events") << "{\"old\":1}\n";
    fs::permissions(dir / "events", fs::perms(0644));
    const mode_t old_umask = ::umask(077);  // and the umask does not narrow it
    {
      FileOutput output(SettingsIn(tmp.path(), 512, 3, mode));
      for (int b = 0; b < 4; ++b) ASSERT_TRUE(output.Write(Batch(b, 4, 100)).ok());
    }
    ::umask(old_umask);
    for (const char* name : {"events", "events.1", "events.2"}) {
      EXPECT_EQ(ModeOf(dir / name), mode) << name;
    }
  }
}

TEST(FileOutputTest, AppendsToTheFileOfAnEarlierRun) {
  TempDir tmp;
  const std::string first = Batch(0, 2, 50);
  { ASSERT_TRUE(FileOutput(SettingsIn(tmp.path(), 1024, 3)).Write(first).ok()); }
  FileOutput again(SettingsIn(tmp.path(), 1024, 3));
  ASSERT_TRUE(again.Write(Batch(1, 2, 50)).ok());
  EXPECT_EQ(ReadAll(tmp.path() / "out" / "events"), first + Batch(1, 2, 50));
}

// A crash, or a failed write whose take-back failed too, leaves a fragment
// at the end: the next event starts on a line of its own.
TEST(FileOutputTest, ATornLastLineIsEndedBeforeTheNextEvent) {
  const std::string batch = Batch(1, 2, 50);
  struct Case {
    const char* name;
    std::string left, expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", batch},
      {"whole lines", "{\"old\":1}\n", "{\"old\":1}\n" + batch},
      {"torn line", "{\"old\":1}\n{\"torn", "{\"old\":1}\n{\"torn\n" + batch},
      {"only a fragment", "{", "{\n" + batch},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "out");
    std::ofstream(tmp.path() / "out" / "events", std::ios::binary) << c.left;
    FileOutput output(SettingsIn(tmp.path(), 1 << 20, 3));
    ASSERT_TRUE(output.Write(batch).ok()) << c.name;
    ASSERT_TRUE(output.Write(batch).ok()) << c.name;
    EXPECT_EQ(ReadAll(tmp.path() / "out" / "events"), c.expected + batch) << c.name;
  }
}

TEST(FileOutputTest, FoldersItMakesArePrivateWhateverTheUmask) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "shared");
  fs::permissions(tmp.path() / "shared", fs::perms(0755));
  FileSettings settings = SettingsIn(tmp.path(), 1024, 3);
  settings.dir = (tmp.path() / "shared" / "a" / "events").string();
  const mode_t old_umask = ::umask(0);
  const bool written = FileOutput(settings).Write(Batch(0, 1, 50)).ok();
  ::umask(old_umask);
  ASSERT_TRUE(written);
  EXPECT_EQ(ModeOf(tmp.path() / "shared" / "a"), 0700u);
  EXPECT_EQ(ModeOf(tmp.path() / "shared" / "a" / "events"), 0700u);
  EXPECT_EQ(ModeOf(tmp.path() / "shared"), 0755u) << "a folder that was there keeps its mode";
}

// --- failed writes ---

TEST(FileOutputTest, UnusablePathFailsUntilItIsRepaired) {
  TempDir tmp;
  // The directory's parent is a regular file: every attempt fails, even as
  // root.
  const fs::path blocker = tmp.path() / "out";
  std::ofstream(blocker) << "not a directory";
  FileOutput output(SettingsIn(tmp.path(), 1024, 3));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto status = output.Write(Batch(0, 2, 50));
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error(), HasSubstr(blocker.string()));
    EXPECT_FALSE(output.Open().ok());
  }
  fs::remove(blocker);
  ASSERT_TRUE(output.Write(Batch(0, 2, 50)).ok());
  EXPECT_EQ(ReadAll(blocker / "events"), Batch(0, 2, 50));
}

// Limits the size of files this process may write, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // fail with EFBIG instead
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(FileOutputTest, PartlyWrittenBatchIsTakenBackAndRetriedWhole) {
  TempDir tmp;
  FileOutput output(SettingsIn(tmp.path(), 1 << 20, 3));
  const std::string first = Batch(0, 3, 100);
  ASSERT_TRUE(output.Write(first).ok());
  const std::string second = Batch(1, 10, 100);
  {
    FileSizeLimit limit(first.size() + 450);  // the second batch stops mid-line
    const auto status = output.Write(second);
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error(), HasSubstr("writing"));
    EXPECT_EQ(ReadAll(tmp.path() / "out" / "events"), first);
  }
  ASSERT_TRUE(output.Write(second).ok());
  EXPECT_EQ(ReadAll(tmp.path() / "out" / "events"), first + second);
}

// --- documents ---

TEST(DocumentTest, TimestampComesFirstWithNineFractionDigits) {
  struct Case {
    std::int64_t unix_nanos;
    const char* text;
  };
  const std::vector<Case> cases = {
      {1'714'564'800'123'456'789, "2024-05-01T12:00:00.123456789Z"},
      {1'714'564'800'120'000'000, "2024-05-01T12:00:00.120000000Z"},
      {1'714'564'800'000'000'000, "2024-05-01T12:00:00.000000000Z"},
      {0, "1970-01-01T00:00:00.000000000Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {951'782'400'000'000'001, "2000-02-29T00:00:00.000000001Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Keys that sort before "@" in the map still come after it.
    json fields = {{"!first", 1}, {"0", 2}, {"z", 3}};
    std::string out;
    AppendDocument(base::WallTime::FromUnixNanos(c.unix_nanos), fields, false, out);
    EXPECT_EQ(out, std::string("{\"@timestamp\":\"") + c.text +
                       "\",\"!first\":1,\"0\":2,\"z\":3}\n");
  }
}

TEST(DocumentTest, OneObjectPerEventWhateverTheFields) {
  struct Case {
    const char* name;
    json fields;
    bool pretty;
    std::string expected;
  };
  const std::string stamp = "\"@timestamp\":\"2024-05-01T12:00:00.000000000Z\"";
  const std::vector<Case> cases = {
      {"empty map", json::object(), false, "{" + stamp + "}\n"},
      {"own @timestamp is replaced", {{"@timestamp", "forged"}, {"a", 1}}, false,
       "{" + stamp + ",\"a\":1}\n"},
      {"bad UTF-8 is replaced, not an error", {{"m", "a\xFF"}}, false,
       "{" + stamp + ",\"m\":\"a\xEF\xBF\xBD\"}\n"},
      {"pretty", {{"a", {{"b", 1}}}}, true,
       "{\n  \"@timestamp\": \"2024-05-01T12:00:00.000000000Z\",\n  \"a\": {\n    \"b\": 1\n  }\n}\n"},
      {"pretty empty map", json::object(), true,
       "{\n  \"@timestamp\": \"2024-05-01T12:00:00.000000000Z\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fields = c.fields;
    std::string out = "previous\n";  // appended to, not replaced
    AppendDocument(base::WallTime::FromUnixNanos(1'714'564'800'000'000'000), fields, c.pretty,
                   out);
    EXPECT_EQ(out, "previous\n" + c.expected);
  }
}

}  // namespace
}  // namespace velkarin::framework::outputs
