#pragma once
// The input of a two-sample t-test: a sample's mean, its sample variance
// and its number of values.
namespace velkarin::discipline {

class TTestSample {
 public:
  virtual ~TTestSample() = default;
  virtual double Mean() const = 0;
  virtual double Variance() const = 0;
  virtual double Weight() const = 0;
};

}  // namespace velkarin::discipline
