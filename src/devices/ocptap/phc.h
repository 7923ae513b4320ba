#pragma once
// The PTP hardware clock behind a network interface, found with the
// kernel's time-stamping query, and read without setting anything.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace velkarin::devices::ocptap {

class PhcClock {
 public:
  virtual ~PhcClock() = default;
  // The clock's current frequency correction in parts per billion.
  virtual base::Result<std::int64_t> FrequencyPPB() = 0;
};

using PhcFinder = std::function<base::Result<std::unique_ptr<PhcClock>>(const std::string& interface)>;

// The interface's PHC (/dev/ptpN from its time-stamping information); an
// error when the interface has none (loopback, veth) or it cannot be opened.
base::Result<std::unique_ptr<PhcClock>> FindInterfacePHC(const std::string& interface);

}  // namespace velkarin::devices::ocptap
