#include "ptp/controller/tessarin_hooks.h"

#include <fmt/format.h>

#include <cmath>

namespace velkarin::ptp {

std::string FormatErrorOfSource(float error_of_source) {
  const double v = error_of_source;
  std::string text;
  if (std::isnan(v)) {
    text = "NaN";
  } else if (std::isinf(v)) {
    text = v > 0 ? "+Inf" : "-Inf";
  } else {
    // Printing with no decimals rounds the exact binary value, halves to
    // the even neighbour.
    text = fmt::format("{:.0f}", v);
  }
  return fmt::format("{:<11}", text);
}

}  // namespace velkarin::ptp
