// The process's peer identities: loading the file once, saving copies,
// the lines printed for file errors, and a rewrite that survives a crash.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/identities/identities_file.h"
#include "core/identities/peer_identities.h"

namespace velkarin::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened reads as an empty string rather than an error, so a comparison with
// an expected text also covers the file's existence. Binary mode keeps the bytes as they are on
// disk.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The stream is a temporary that closes at the end of the statement, so the content has left its
// buffer before the next step opens the file. An earlier file is replaced, and a failed write is
// not reported.
void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

Identity Make(std::string id, std::string data) {
  Identity identity;
  identity.ID = std::move(id);
  identity.Data = std::move(data);
  return identity;
}

// One identity in the file's layout.
std::string FileOf(const std::vector<std::pair<std::string, std::string>>& id_and_data) {
  // The map sets the order, so pairs may be given in any order, and of two pairs with the same id
  // the later one wins.
  IdentityMap identities;
  for (const auto& [id, data] : id_and_data) identities[id] = Make(id, data);
  // The result is dereferenced unchecked: these identities hold only an id and a text, never a
  // number that the encoder could refuse.
  return *EncodePeerIdentities(identities);
}

// Gives each test a directory of its own. Open() ties an object to a path, to the shared lock_ and
// to a sink that appends to lines_, so a test can check both what reached the disk and what was
// reported. Objects made by Open() refer to the fixture's members and must not outlive it.
class PeerIdentitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/peer_identities_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "peers.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  PeerIdentities Open(const std::string& path) {
    // The sink gets a view, and emplace_back copies its text into a string, so the line stays
    // readable after the call that reported it. lines_ has no lock of its own.
    return PeerIdentities(path, lock_, [this](std::string_view line) { lines_.emplace_back(line); });
  }

  fs::path dir_;
  std::string path_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST_F(PeerIdentitiesTest, WithoutAPathIdentitiesLiveInMemoryOnly) {
  auto ids = Open("");
  (void)ids.SaveIdentity(Make("p1", "d"));
  auto loaded = ids.LoadIdentity("p1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Make("p1", "d"));
  EXPECT_TRUE(fs::is_empty(dir_));
  // An empty path is not treated as a missing file, so nothing is reported for it.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(PeerIdentitiesTest, MissingFileIsReportedOnceAndCreatedByTheFirstSave) {
  auto ids = Open(path_);
  EXPECT_EQ(lines_, std::vector<std::string>{"unable to load peer info config from " + path_});
  EXPECT_FALSE(ids.LoadIdentity("p1"));
  (void)ids.SaveIdentity(Make("p1", "d1"));
  (void)ids.SaveIdentity(Make("p2", "d2"));
  // The line from opening is still the only one: neither the failed lookup nor the saves tried the
  // load again or reported anything.
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_EQ(ReadFile(path_), FileOf({{"p1", "d1"}, {"p2", "d2"}}));
}

TEST_F(PeerIdentitiesTest, FileIsWrittenWithMode0644WhateverTheUmask) {
  // The umask belongs to the whole process, so the old one is put back straight after the save and
  // before any check that could leave the test.
  const mode_t old = ::umask(077);
  (void)Open(path_).SaveIdentity(Make("p1", "d"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits. Under umask 077 a file merely created with 0644
  // would end up as 0600, so this holds only if the writer sets the mode explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(PeerIdentitiesTest, ExistingFileIsLoaded) {
  WriteFile(path_, FileOf({{"p1", "one"}, {"p2", "two"}}));
  auto ids = Open(path_);
  EXPECT_TRUE(lines_.empty());
  auto loaded = ids.LoadIdentity("p2");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Data, "two");
}

TEST_F(PeerIdentitiesTest, UndecodableFileStartsEmptyAndIsOverwrittenByTheFirstSave) {
  WriteFile(path_, R"([{"id": "p1"}])");
  auto ids = Open(path_);
  EXPECT_EQ(lines_, std::vector<std::string>{"unable to unmarshall peer info config: json: cannot unmarshal array "
                                             "into Go value of type map[string]config.Identity"});
  EXPECT_FALSE(ids.LoadIdentity("p1"));
  (void)ids.SaveIdentity(Make("p9", "x"));
  // Only p9 is there: the save writes out the map in memory, which started empty, and merges
  // nothing from the old content.
  EXPECT_EQ(ReadFile(path_), FileOf({{"p9", "x"}}));
}

TEST_F(PeerIdentitiesTest, PartlyValidFileLoadsNothing) {
  // p1 is valid by itself, but the number as p2's id fails the whole decode, so p1 must not be
  // kept either.
  WriteFile(path_, R"({"p1": {"id": "p1"}, "p2": {"id": 2}})");
  auto ids = Open(path_);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_FALSE(ids.LoadIdentity("p1"));
}

TEST_F(PeerIdentitiesTest, UnknownIdGivesTheErrorAndAnEmptyIdentity) {
  auto ids = Open("");
  (void)ids.SaveIdentity(Make("p1", "d"));
  auto loaded = ids.LoadIdentity("p2");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "peer identify not found");
}

TEST_F(PeerIdentitiesTest, SavingAnExistingIdReplacesItAndKeepsEachIdOnceInByteOrder) {
  auto ids = Open(path_);
  (void)ids.SaveIdentity(Make("b", "first"));
  (void)ids.SaveIdentity(Make("a", "other"));
  (void)ids.SaveIdentity(Make("B", "upper"));
  (void)ids.SaveIdentity(Make("b", "second"));
  // Four saves give three entries, since the second "b" replaces the first. "B" is byte 0x42 and
  // sorts before "a", 0x61.
  EXPECT_EQ(ReadFile(path_), FileOf({{"B", "upper"}, {"a", "other"}, {"b", "second"}}));
  EXPECT_EQ(ids.LoadIdentity("b")->Data, "second");
  // A fresh load sees the same.
  lines_.clear();
  // The second object reads the file when it is constructed, so this checks the saved content and
  // not the memory of ids.
  EXPECT_EQ(Open(path_).LoadIdentity("b")->Data, "second");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(PeerIdentitiesTest, CallersHoldCopies) {
  auto ids = Open("");
  Identity original = Make("p1", "d");
  original.Associations = {"x"};
  (void)ids.SaveIdentity(original);
  // Changes the caller's object after the save. The store would show two associations if it had
  // kept a reference to it.
  original.Associations.push_back("changed after save");
  auto loaded = ids.LoadIdentity("p1");
  // The same check for the way out: clearing the returned identity must not empty the stored one.
  loaded->Associations.clear();
  EXPECT_EQ(ids.LoadIdentity("p1")->Associations, std::vector<std::string>{"x"});
}

TEST_F(PeerIdentitiesTest, WriteFailureKeepsTheIdentityInMemory) {
  // A regular file stands where the path needs a directory, so opening fails even for root, which
  // permission bits would not ensure.
  WriteFile(dir_ / "plain", "not a directory");
  const std::string path = (dir_ / "plain" / "peers.json").string();
  auto ids = Open(path);
  lines_.clear();
  (void)ids.SaveIdentity(Make("p1", "d"));
  EXPECT_EQ(lines_, std::vector<std::string>{"unable to save config to " + path});
  // The identity stays available although the write failed, so a failed save must not undo the
  // change in memory.
  EXPECT_TRUE(ids.LoadIdentity("p1"));
}

TEST_F(PeerIdentitiesTest, UnencodableIdentityKeepsTheFileAndTheMemory) {
  auto ids = Open(path_);
  (void)ids.SaveIdentity(Make("p1", "d"));
  const std::string before = ReadFile(path_);
  lines_.clear();
  Identity bad = Make("p2", "x");
  // NaN has no JSON form, so encoding fails before there is any text to write, and the file must
  // keep the bytes read into before.
  bad.DataJSON = json(std::nan(""));
  (void)ids.SaveIdentity(bad);
  EXPECT_EQ(lines_, std::vector<std::string>{"unable to marshall config"});
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_TRUE(ids.LoadIdentity("p2"));
}

TEST_F(PeerIdentitiesTest, ConcurrentSavesAllReachTheFile) {
  auto ids = Open(path_);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&ids, t] {
      // The ids run from t0-0 to t3-9, all distinct, so no save replaces another and 4 x 10
      // entries are expected.
      for (int i = 0; i < 10; ++i) (void)ids.SaveIdentity(Make("t" + std::to_string(t) + "-" + std::to_string(i), "d"));
    });
  }
  for (auto& w : writers) w.join();
  auto decoded = DecodePeerIdentities(ReadFile(path_));
  ASSERT_TRUE(decoded);
  // A thread that wrote an older snapshot after a newer one would drop entries from the final
  // file, and the count would fall below 40.
  EXPECT_EQ(decoded->size(), 40u);
}

// A writer killed at any moment leaves the old or a new file, complete.
TEST_F(PeerIdentitiesTest, KilledWriterLeavesACompleteFile) {
  // Large enough that one file takes several writes.
  const std::string blob(300'000, 'x');
  (void)Open(path_).SaveIdentity(Make("peer", "initial"));
  std::mt19937 rng(12345);
  for (int round = 0; round < 15; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child builds its own lock and object and leaves through _exit, so it never runs the
    // fixture's cleanup, which would delete the directory under the parent.
    if (child == 0) {
      std::mutex lock;
      PeerIdentities ids(path_, lock, [](std::string_view) {});
      // A parent id of 1 means the test process has gone, so the child stops by itself instead of
      // writing on as an orphan.
      for (long i = 0; i < 1'000'000 && ::getppid() != 1; ++i) {
        (void)ids.SaveIdentity(Make("peer", (i % 2 ? blob : std::string()) + std::to_string(i)));
      }
      ::_exit(0);
    }
    // Waits between 0 and 30 ms, so over the rounds the kill can land before the first save,
    // inside a write or between two saves.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping the child makes sure it is gone before the file is read, so no write can still
    // change the content.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string content = ReadFile(path_);
    auto decoded = DecodePeerIdentities(content);
    ASSERT_TRUE(decoded) << "round " << round << ": " << decoded.error();
    ASSERT_EQ(decoded->size(), 1u);
    // The child alternates between short and 300,000-character texts, so a rewrite in place could
    // leave the tail of a longer file. Encoding the decoded map again must give the same bytes,
    // which rules out leftovers.
    EXPECT_EQ(*EncodePeerIdentities(*decoded), content) << "round " << round;
  }
}

}  // namespace
}  // namespace velkarin::core
