#include "discipline/algos/coefficient_store.h"

#include <cmath>

#include "base/numeric.h"

namespace velkarin::discipline {

AlgoCoefficients IntervalScaledCoefficients(std::int8_t interval) {
  const double s = std::ldexp(1.0, interval);
  AlgoCoefficients set;
  set.KI = 0.001 * std::pow(s, 0.3);
  set.KP = 0.1 * std::pow(s, -0.3);
  set.KD = 1.0 * std::pow(s, 0.1);
  return set;
}

CoefficientStore::CoefficientStore(const CoefficientSettings& settings)
    : logger_(core::NewLogger("AlgoCoefficientStore")) {
  const auto& m = settings.master;
  const auto& s = settings.slave;
  logger_.Info("Determining master clock algo coefficients");
  master_coefficients_ = GetCoefficients(kCoefficientsMaster, m.p, m.i, m.d, m.denominator);
  logger_.Info("Determining slave clock(s) algo coefficients");
  slave_coefficients_ = GetCoefficients(kCoefficientsSlave, s.p, s.i, s.d, s.denominator);
}

// A value that is not a number is not -1 and so is taken.
AlgoCoefficients CoefficientStore::GetCoefficients(int /*type*/, double p, double i, double d,
                                                   double denominator) const {
  if (denominator == 0) {
    logger_.Error("The algo denominator cannot be set to 0 and has been increased to 0.01");
    denominator = 0.01;
  }
  AlgoCoefficients set;
  if (p != -1) {
    set.KP = p;
    logger_.Info("Setting P coefficient from config file");
  }
  if (i != -1) {
    set.KI = i;
    logger_.Info("Setting I coefficient from config file");
  }
  if (d != -1) {
    set.KD = d;
    logger_.Info("Setting D coefficient from config file");
  }
  if (denominator != -1) {
    set.DIVISOR = base::SaturatingCast<std::int64_t>(denominator);
    logger_.Info("Setting denominator from config file");
  }
  return set;
}

std::optional<AlgoCoefficients> CoefficientStore::GetCoefficientsForType(int type,
                                                                         std::int8_t interval) const {
  std::lock_guard lock(mu_);
  switch (type) {
    case kCoefficientsSlave: return slave_coefficients_;
    case kCoefficientsMaster: return master_coefficients_;
    case kCoefficientsHardware:
    case kCoefficientsSoftware: return IntervalScaledCoefficients(interval);
    default: return std::nullopt;
  }
}

void CoefficientStore::ChangeSteeringCoefficients(const AlgoCoefficients& set, int type) {
  AlgoCoefficients* target = nullptr;
  if (type == kCoefficientsSlave) {
    logger_.Info("Changing Steering Coefficients for the slave clock(s)");
    target = &slave_coefficients_;
  } else if (type == kCoefficientsMaster) {
    logger_.Info("Changing Steering Coefficients for the master clock");
    target = &master_coefficients_;
  } else {
    return;
  }
  std::lock_guard lock(mu_);
  // A value that is not a number is not 0 and so is taken.
  if (set.KP != 0) target->KP = set.KP;
  if (set.KI != 0) target->KI = set.KI;
  if (set.KD != 0) target->KD = set.KD;
  if (set.DIVISOR != 0) target->DIVISOR = set.DIVISOR;
  if (set.STEERINGLIMIT != 0) target->STEERINGLIMIT = set.STEERINGLIMIT;
}

CoefficientStore& GetCoefficientStore(const CoefficientSettings& settings) {
  static CoefficientStore* store = new CoefficientStore(settings);  // never destroyed
  return *store;
}

}  // namespace velkarin::discipline
