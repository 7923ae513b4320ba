// Any bytes as an HTTP request target: the group and the show line are cut
// from it without reading past it, and the show line has one word per part
// after the second "/".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "operator/http/request_target.h"

VELKARIN_FUZZ_TARGET(request_target) {
  using namespace velkarin::operators::http;
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const auto group = GroupFromTarget(target);
  if (group && (group->find('/') != std::string::npos || target.find(*group) == std::string_view::npos)) std::abort();
  const std::string line = ShowLineFromTarget(target);
  if (line.size() > target.size()) std::abort();
  if (target.find(' ') == std::string_view::npos) {
    const auto count = [](std::string_view text, char c) {
      std::size_t n = 0;
      for (char x : text) n += x == c ? 1 : 0;
      return n;
    };
    const std::size_t slashes = count(target, '/');
    if (count(line, ' ') != (slashes > 2 ? slashes - 2 : 0)) std::abort();
  }
  return 0;
}
