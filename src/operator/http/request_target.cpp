#include "operator/http/request_target.h"

#include <vector>

namespace velkarin::operators::http {
namespace {

std::vector<std::string_view> Cut(std::string_view target) {
  std::vector<std::string_view> parts;
  for (std::size_t slash = target.find('/'); slash != std::string_view::npos; slash = target.find('/')) {
    parts.push_back(target.substr(0, slash));
    target.remove_prefix(slash + 1);
  }
  parts.push_back(target);
  return parts;
}

}  // namespace

std::optional<std::string> GroupFromTarget(std::string_view target) {
  const std::vector<std::string_view> parts = Cut(target);
  if (parts.size() <= 3) return std::nullopt;
  return std::string(parts[3]);
}

std::string ShowLineFromTarget(std::string_view target) {
  const std::vector<std::string_view> parts = Cut(target);
  std::string line;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (i > 2) line += ' ';
    line += parts[i];
  }
  return line;
}

}  // namespace velkarin::operators::http
