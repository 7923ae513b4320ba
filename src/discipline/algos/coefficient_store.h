#pragma once
// Steering coefficients: the built-in set, the interval-scaled sets the PID
// steers with, and the process-wide store of the configured master and
// slave sets.
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/logging/logger.h"

namespace velkarin::discipline {

struct AlgoCoefficients {
  double KP = 0.1;
  double KI = 0.001;
  double KD = 1.0;
  std::int64_t DIVISOR = -100000;
  std::int64_t STEERINGLIMIT = 10000;  // ppb
};

// Configured gains; -1 leaves the built-in value.
struct ConfiguredGains {
  double p = -1;
  double i = -1;
  double d = -1;
  double denominator = -1;
};

struct CoefficientSettings {
  ConfiguredGains master;
  ConfiguredGains slave;
};

enum CoefficientType : int {
  kCoefficientsSlave = 0,
  kCoefficientsMaster = 1,
  kCoefficientsHardware = 2,
  kCoefficientsSoftware = 3,
};

// The built-in set scaled for a servo interval of 2^interval s: KP falls
// and KI grows with the interval (for interval 0 the built-in set).
AlgoCoefficients IntervalScaledCoefficients(std::int8_t interval);

class CoefficientStore {
 public:
  // Builds the master set, then the slave set, from the settings.
  explicit CoefficientStore(const CoefficientSettings& settings);

  // A new set: the built-in one with the given values that are not -1.
  AlgoCoefficients GetCoefficients(int type, double p, double i, double d, double denominator) const;
  // 0: the slave set; 1: the master set; 2 or 3: the interval-scaled set;
  // anything else: none.
  std::optional<AlgoCoefficients> GetCoefficientsForType(int type, std::int8_t interval) const;
  // Overwrites the non-zero fields of the slave (0) or master (1) set.
  void ChangeSteeringCoefficients(const AlgoCoefficients& set, int type);

 private:
  core::Logger logger_;
  mutable std::mutex mu_;
  AlgoCoefficients master_coefficients_;
  AlgoCoefficients slave_coefficients_;
};

// The process's store, made by the first call from the settings given to
// it; later calls ignore their settings.
CoefficientStore& GetCoefficientStore(const CoefficientSettings& settings = {});

}  // namespace velkarin::discipline
