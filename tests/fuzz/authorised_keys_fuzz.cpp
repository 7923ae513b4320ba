// Any bytes as the authorised keys file: every key kept was logged once, and
// reading the kept keys back as a file gives the same keys.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "operator/ssh/authorised_keys.h"

VELKARIN_FUZZ_TARGET(authorised_keys) {
  using velkarin::operators::ssh::ParseAuthorisedKeys;
  const auto loaded = ParseAuthorisedKeys(std::string_view(reinterpret_cast<const char*>(data), size));
  std::size_t added = 0;
  for (const auto& [level, line] : loaded.log) {
    if (line.starts_with("Adding authorised ")) ++added;
  }
  if (added < loaded.keys.size()) std::abort();
  std::string again;
  for (const auto& key : loaded.keys) {
    // The type name is inside the wire form; any listed name that matches
    // reads it, so look it up the way the reader does.
    for (const char* type : {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                             "ecdsa-sha2-nistp521", "sk-ssh-ed25519@openssh.com",
                             "sk-ecdsa-sha2-nistp256@openssh.com"}) {
      const auto one = ParseAuthorisedKeys(std::string(type) + " " + key);
      if (one.keys.contains(key)) {
        again += std::string(type) + " " + key + "\n";
        break;
      }
    }
  }
  if (ParseAuthorisedKeys(again).keys != loaded.keys) std::abort();
  return 0;
}
