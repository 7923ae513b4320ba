#pragma once
// The authorised keys file: the standard SSH authorised-keys text, one
// public key a line, blank lines and lines starting with "#" ignored.
#include <libssh/libssh.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logging/logger.h"

namespace velkarin::operators::ssh {

struct AuthorisedKeys {
  // Each key as the base64 text of its SSH wire encoding.
  std::set<std::string> keys;
  // The lines to log, in order: "Adding authorised %s key" for each key,
  // an Error for each line with key options, and the parser's error when
  // text is left that holds no further key.
  std::vector<std::pair<core::LogLevel, std::string>> log;
};

// A line with options (from=, command=, restrict, ...) is not loaded: the
// restrictions it asks for would not be enforced.
AuthorisedKeys ParseAuthorisedKeys(std::string_view text);

// The base64 text of a public key's wire encoding, the form the keys are
// kept and compared in.
std::optional<std::string> WireText(ssh_key key);

}  // namespace velkarin::operators::ssh
