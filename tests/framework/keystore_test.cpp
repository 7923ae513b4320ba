#include "framework/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace velkarin::framework {
namespace {

class KeystoreTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ks-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path() const { return (dir_ / "data" / "agent.keystore").string(); }
  std::filesystem::path dir_;
};

TEST_F(KeystoreTest, CreateAddListRemove) {
  Keystore ks(Path());
  EXPECT_FALSE(ks.Add("k", "v", false)) << "adding needs a keystore";
  ASSERT_TRUE(ks.Create(false));
  EXPECT_FALSE(ks.Create(false)) << "an existing keystore is not replaced without force";
  ASSERT_TRUE(ks.Add("b.pass", "two", false));
  ASSERT_TRUE(ks.Add("a.pass", "one", false));
  EXPECT_FALSE(ks.Add("a.pass", "again", false));
  ASSERT_TRUE(ks.Add("a.pass", "replaced", true));
  EXPECT_EQ(ks.List().value(), (std::vector<std::string>{"a.pass", "b.pass"}));
  EXPECT_EQ(ks.Get("a.pass").value(), "replaced");
  ASSERT_TRUE(ks.Remove("b.pass"));
  EXPECT_FALSE(ks.Remove("b.pass"));
  EXPECT_FALSE(ks.Get("b.pass"));
  ASSERT_TRUE(ks.Create(true));
  EXPECT_TRUE(ks.List().value().empty());
}

TEST_F(KeystoreTest, FileIsPrivateWhateverTheUmask) {
  mode_t old = umask(0);
  Keystore ks(Path());
  ASSERT_TRUE(ks.Create(false));
  ASSERT_TRUE(ks.Add("k", "v", false));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder it makes is the owner's alone";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "data"), {}), 1)
      << "no temporary file is left beside the keystore";
}

TEST_F(KeystoreTest, DamagedFileIsAnErrorNotACrash) {
  std::filesystem::create_directories(dir_ / "data");
  for (const char* text : {"", "{", "[]", "{\"keys\": 3}", "{\"keys\": {\"a\": 1}}"}) {
    std::ofstream(Path()) << text;
    Keystore ks(Path());
    EXPECT_FALSE(ks.List()) << text;
    EXPECT_FALSE(ks.Get("a")) << text;
  }
}

}  // namespace
}  // namespace velkarin::framework
