#include "operator/http/request_target.h"

#include <vector>

#include "base/text.h"

namespace velkarin::operators::http {

std::optional<std::string> GroupFromTarget(std::string_view target) {
  const std::vector<std::string_view> parts = base::Split(target, '/');
  if (parts.size() <= 3) return std::nullopt;
  return std::string(parts[3]);
}

std::string ShowLineFromTarget(std::string_view target) {
  const std::vector<std::string_view> parts = base::Split(target, '/');
  std::string line;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (i > 2) line += ' ';
    line += parts[i];
  }
  return line;
}

}  // namespace velkarin::operators::http
