#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/logging/logger.h"
#include "core/support/log_capture.h"
#include "discipline/algos/coefficient_store.h"

namespace velkarin::discipline {
namespace {

constexpr const char* kStoreLogger = "AlgoCoefficientStore";

// The lines the store logs while the fixture lives, as "level: text".
class CoefficientStoreTest : public testing::Test {
 protected:
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : log_.Lines()) out.push_back(std::string(core::LevelWord(l.level)) + ": " + l.msg);
    return out;
  }
  void Forget() { log_.Clear(); }

 private:
  core::testing::LogCapture log_{[](std::string_view name) { return name == kStoreLogger; }};
};

void ExpectBuiltIn(const AlgoCoefficients& c) {
  EXPECT_EQ(c.KP, 0.1);
  EXPECT_EQ(c.KI, 0.001);
  EXPECT_EQ(c.KD, 1.0);
  EXPECT_EQ(c.DIVISOR, -100000);
  EXPECT_EQ(c.STEERINGLIMIT, 10000);
}

TEST_F(CoefficientStoreTest, DefaultsGiveTheBuiltInSets) {
  CoefficientStore store(CoefficientSettings{});
  ExpectBuiltIn(*store.GetCoefficientsForType(kCoefficientsMaster, 0));
  ExpectBuiltIn(*store.GetCoefficientsForType(kCoefficientsSlave, 0));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"info: Determining master clock algo coefficients",
                                               "info: Determining slave clock(s) algo coefficients"}));
}

TEST_F(CoefficientStoreTest, OnlyConfiguredValuesAreTaken) {
  CoefficientSettings settings;
  settings.master.p = 0.5;
  CoefficientStore store(settings);
  EXPECT_EQ(store.GetCoefficientsForType(kCoefficientsMaster, 0)->KP, 0.5);
  EXPECT_EQ(store.GetCoefficientsForType(kCoefficientsMaster, 0)->KI, 0.001);
  ExpectBuiltIn(*store.GetCoefficientsForType(kCoefficientsSlave, 0));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"info: Determining master clock algo coefficients",
                                               "info: Setting P coefficient from config file",
                                               "info: Determining slave clock(s) algo coefficients"}));
}

TEST_F(CoefficientStoreTest, EveryConfiguredValueIsLoggedInOrder) {
  CoefficientStore store(CoefficientSettings{});
  Forget();
  const AlgoCoefficients c = store.GetCoefficients(0, 0.2, 0.003, 4.0, 2500.9);
  EXPECT_EQ(c.KP, 0.2);
  EXPECT_EQ(c.KI, 0.003);
  EXPECT_EQ(c.KD, 4.0);
  EXPECT_EQ(c.DIVISOR, 2500);
  EXPECT_EQ(c.STEERINGLIMIT, 10000);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "info: Setting P coefficient from config file", "info: Setting I coefficient from config file",
                         "info: Setting D coefficient from config file", "info: Setting denominator from config file"}));
}

TEST_F(CoefficientStoreTest, ZeroDenominatorIsReplaced) {
  CoefficientStore store(CoefficientSettings{});
  Forget();
  const AlgoCoefficients c = store.GetCoefficients(0, -1, -1, -1, 0);
  EXPECT_EQ(c.DIVISOR, 0);  // 0.01 truncated
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "error: The algo denominator cannot be set to 0 and has been increased to 0.01",
                         "info: Setting denominator from config file"}));
}

TEST_F(CoefficientStoreTest, NotANumberCountsAsConfigured) {
  CoefficientStore store(CoefficientSettings{});
  const AlgoCoefficients c = store.GetCoefficients(0, std::nan(""), -1, -1, std::nan(""));
  EXPECT_TRUE(std::isnan(c.KP));
  EXPECT_EQ(c.DIVISOR, 0);
}

TEST_F(CoefficientStoreTest, IntervalScaledSets) {
  CoefficientStore store(CoefficientSettings{});
  const struct {
    std::int8_t interval;
    double kp, ki, kd;
  } cases[] = {
      {0, 0.1, 0.001, 1.0},
      {-3, 0.18661, 0.000536, 0.81225},
      {-7, 0.42871, 0.000233, 0.61557},
      {4, 0.04353, 0.002297, 1.31951},
  };
  for (const auto& c : cases) {
    for (int type : {kCoefficientsHardware, kCoefficientsSoftware}) {
      const auto set = store.GetCoefficientsForType(type, c.interval);
      ASSERT_TRUE(set);
      EXPECT_NEAR(set->KP, c.kp, 1e-5) << int{c.interval};
      EXPECT_NEAR(set->KI, c.ki, 1e-6) << int{c.interval};
      EXPECT_NEAR(set->KD, c.kd, 1e-5) << int{c.interval};
      EXPECT_EQ(set->DIVISOR, -100000);
      EXPECT_EQ(set->STEERINGLIMIT, 10000);
    }
  }
  EXPECT_FALSE(store.GetCoefficientsForType(4, 0));
  EXPECT_FALSE(store.GetCoefficientsForType(-1, 0));
}

TEST_F(CoefficientStoreTest, ChangingOverwritesNonZeroFields) {
  CoefficientStore store(CoefficientSettings{});
  Forget();
  AlgoCoefficients change{0, 0, 0, 10000, 1000000};
  store.ChangeSteeringCoefficients(change, kCoefficientsSlave);
  const auto slave = *store.GetCoefficientsForType(kCoefficientsSlave, 0);
  EXPECT_EQ(slave.KP, 0.1);
  EXPECT_EQ(slave.KI, 0.001);
  EXPECT_EQ(slave.KD, 1.0);
  EXPECT_EQ(slave.DIVISOR, 10000);
  EXPECT_EQ(slave.STEERINGLIMIT, 1000000);
  ExpectBuiltIn(*store.GetCoefficientsForType(kCoefficientsMaster, 0));

  store.ChangeSteeringCoefficients({0.7, 0, 0, 0, 0}, kCoefficientsMaster);
  EXPECT_EQ(store.GetCoefficientsForType(kCoefficientsMaster, 0)->KP, 0.7);
  EXPECT_EQ(store.GetCoefficientsForType(kCoefficientsMaster, 0)->DIVISOR, -100000);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"info: Changing Steering Coefficients for the slave clock(s)",
                                               "info: Changing Steering Coefficients for the master clock"}));
}

TEST_F(CoefficientStoreTest, ChangingAnotherTypeDoesNothing) {
  CoefficientStore store(CoefficientSettings{});
  Forget();
  for (int type : {int{kCoefficientsHardware}, int{kCoefficientsSoftware}, 7}) {
    store.ChangeSteeringCoefficients({5, 5, 5, 5, 5}, type);
  }
  ExpectBuiltIn(*store.GetCoefficientsForType(kCoefficientsMaster, 0));
  ExpectBuiltIn(*store.GetCoefficientsForType(kCoefficientsSlave, 0));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(CoefficientStoreTest, ProcessStoreIsMadeOnce) {
  CoefficientSettings first;
  first.slave.d = 3.0;
  CoefficientStore& store = GetCoefficientStore(first);
  CoefficientSettings later;
  later.slave.d = 9.0;
  EXPECT_EQ(&GetCoefficientStore(later), &store);
  EXPECT_EQ(store.GetCoefficientsForType(kCoefficientsSlave, 0)->KD, 3.0);
}

}  // namespace
}  // namespace velkarin::discipline
