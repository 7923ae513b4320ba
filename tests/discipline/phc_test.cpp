// The system clock's device, its fixed answers, and the E810 periodic
// output written into a sysfs tree of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "discipline/phc/phc_device.h"

namespace velkarin::discipline::phc {
namespace {

namespace fs = std::filesystem;

TEST(PHCDevice, SystemClockDeviceAndItsFixedAnswers) {
  const PHCDevice d = NewSystemClockDevice();
  EXPECT_EQ(d.GetDeviceNames(), (std::vector<std::string>{"system"}));
  EXPECT_EQ(d.GetDeviceName(), "system");
  EXPECT_EQ(d.GetDeviceClockID(), 0u);
  EXPECT_EQ(d.PhcTsInfo.Phc_index, -1);
  EXPECT_EQ(d.Phc_index, 0);
  EXPECT_TRUE(d.DoesDeviceHaveName("eth0"));
  EXPECT_EQ(d.GetMaxAdjust(), 0);
  EXPECT_EQ(d.DeterminePHCOffset(), std::make_pair(base::Duration{0}, false));
  const auto hwts = d.EnableHWTSTAMP();
  ASSERT_FALSE(hwts.ok());
  EXPECT_EQ(hwts.error(), "HWTS not available on windows");
  EXPECT_FALSE(d.IsHWTSEnabled());
  EXPECT_FALSE(d.IsUsingPPSOffsetStrategy());
  EXPECT_EQ(d.GetID(), 0);
  EXPECT_FALSE(d.IsVelkarinHardware());
  EXPECT_EQ(PHCDevice{}.GetDeviceName(), "");
}

class E810Test : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velkarin_phc_" + std::to_string(getpid()));
    fs::create_directories(root_ / "eth3/device/ptp/ptp0");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path Period() const { return root_ / "eth3/device/ptp/ptp0/period"; }
  std::string Read() const {
    std::ifstream in(Period());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  PHCDevice Device() const {
    PHCDevice d;
    d.Interface_name = {"eth3"};
    return d;
  }
  fs::path root_;
};

TEST_F(E810Test, WritesChannelAndFlagToTheExistingPeriodFile) {
  std::ofstream(Period()).close();
  EXPECT_EQ(Device().SetSysfsE810PPS(1, true, root_.string()), "set pps on eth3 channel 1 ok");
  EXPECT_EQ(Device().SetSysfsE810PPS(2, false, root_.string()), "set pps on eth3 channel 2 ok");
  EXPECT_EQ(Read(), "1 1 0 1 0\n2 0 0 0 0\n");
}

TEST_F(E810Test, MissingFileIsNotCreated) {
  const std::string path = Period().string();
  EXPECT_EQ(Device().SetSysfsE810PPS(0, true, root_.string()),
            "unable to open " + path + ": No such file or directory");
  EXPECT_FALSE(fs::exists(Period()));
}

TEST_F(E810Test, ReadOnlyFileIsReported) {
  std::ofstream(Period()).close();
  fs::permissions(Period(), fs::perms::owner_read);
  if (access(Period().c_str(), W_OK) == 0) GTEST_SKIP() << "root writes read-only files";
  EXPECT_EQ(Device().SetSysfsE810PPS(0, true, root_.string()),
            "unable to open " + Period().string() + ": Permission denied");
}

}  // namespace
}  // namespace velkarin::discipline::phc
