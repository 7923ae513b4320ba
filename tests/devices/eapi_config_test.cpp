#include "devices/eapi/eapi_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "framework/support/temp_dir.h"

namespace velkarin::devices::eapi {
namespace {

// The files of every test of this executable, removed when it ends.
const framework::TempDir kFiles;

std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = (kFiles.path() / name).string();
  std::ofstream(path) << text;
  return path;
}

class EapiConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("EAPI_CONF"); }
  void TearDown() override { ::unsetenv("EAPI_CONF"); }
};

TEST_F(EapiConfigTest, SectionsGetTheirHostAndTheLocalSocketSection) {
  const auto path = WriteFile("good.conf",
                              "[connection:sw1]\nusername = ops\n"
                              "[connection:sw2]\nhost = 10.0.0.2\ntransport = http\n");
  ::setenv("EAPI_CONF", path.c_str(), 1);
  EapiConfig config;
  config.filename = "/nonexistent/ignored-because-the-environment-wins";
  ASSERT_TRUE(config.AutoLoad().ok());
  EXPECT_EQ(config.sections.at("connection:sw1").at("host"), "sw1");
  EXPECT_EQ(config.sections.at("connection:sw1").at("username"), "ops");
  EXPECT_EQ(config.sections.at("connection:sw2").at("host"), "10.0.0.2");
  EXPECT_EQ(config.sections.at("connection:localhost").at("transport"), "socket");
}

TEST_F(EapiConfigTest, AnExistingLocalSectionIsKept) {
  EapiConfig config;
  config.filename = WriteFile("local.conf", "[connection:localhost]\ntransport = https\n");
  ASSERT_TRUE(config.AutoLoad().ok());
  EXPECT_EQ(config.sections.at("connection:localhost").at("transport"), "https");
  EXPECT_EQ(config.sections.at("connection:localhost").at("host"), "localhost");
}

TEST_F(EapiConfigTest, UnreadableFilesAreErrorsNamingThem) {
  EapiConfig bad;
  bad.filename = WriteFile("bad.conf", "[connection:sw1\nhost\n");
  auto st = bad.AutoLoad();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Cant read filename: " + bad.filename +
                            ", &errors.errorString{s:\"parse error on line 1\"}");
  EapiConfig missing;
  ASSERT_FALSE(missing.Read("/nonexistent/eapi.conf").ok());
}

TEST_F(EapiConfigTest, ParseIniNeverFailsOnOddButReadableText) {
  auto parsed = ParseIni("; comment\n[a]\nk=v\n[a]\nk2 = v2\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->at("a").size(), 2u);
}

}  // namespace
}  // namespace velkarin::devices::eapi
