// Reading the authorised keys text.
#include "operator/ssh/authorised_keys.h"

#include <gtest/gtest.h>

namespace velkarin::operators::ssh {
namespace {

const std::string kEd25519 = "AAAAC3NzaC1lZDI1NTE5AAAAILZTXQTcAd0Ua3ayx2NeOyVNEQmS+SQxquQpVHOwalwQ";
const std::string kRsa =
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQCwhGyNdhVPJT04k2NZHjjviYQDgTVkJmB12dygxT0WwJxrZOHXIKvw0D4NeJVTBEHfH0UitlGbjExUMvQBV3"
    "a/PWYRhoqIIzf3NC06DZC31sKB9rikmQ3AnWP7uBv+cGrQWYVR3a2SS4u5kVJ42Z4EDIZjdNH7xF1omdX95eS/Wilmjh40nCV60MXqy/Zzwkl+twBS"
    "tldyp6tQL/ShArYBfLfWifSTLUtZeMmRUL1MckOS1xW+o/kRMPdRkXZOsGiwSGbvm2CkrgBqOLGB3Ditma1kqRdz8vZn5roAQ/bnGig7ZWOgVDOUXX"
    "1UlbKfDKmFTqd/T8VHqiZV9YEgpCjJ";

using Log = std::vector<std::pair<core::LogLevel, std::string>>;
constexpr auto kInfo = core::LogLevel::kInfo;
constexpr auto kError = core::LogLevel::kError;

TEST(AuthorisedKeys, KeysCommentsOptionsAndLeftoverText) {
  struct Case {
    std::string name, text;
    std::set<std::string> keys;
    Log log;
  };
  const std::vector<Case> cases = {
      {"empty file", "", {}, {}},
      {"two keys, comments and blank lines skipped",
       "# operators\n\nssh-ed25519 " + kEd25519 + " one\n  ssh-rsa " + kRsa + " two words\r\n",
       {kEd25519, kRsa},
       {{kInfo, "Adding authorised ssh-ed25519 key"}, {kInfo, "Adding authorised ssh-rsa key"}}},
      {"no line end after the last key", "ssh-ed25519 " + kEd25519, {kEd25519}, {{kInfo, "Adding authorised ssh-ed25519 key"}}},
      {"text after the last key", "ssh-ed25519 " + kEd25519 + "\n\n# end\n",
       {kEd25519},
       {{kInfo, "Adding authorised ssh-ed25519 key"}, {kError, "ssh: no key found"}}},
      {"a broken line is skipped", "ssh-ed25519 AAAAnotakey\nssh-rsa " + kRsa + "\n",
       {kRsa}, {{kInfo, "Adding authorised ssh-rsa key"}}},
      {"type name must match the key", "ssh-rsa " + kEd25519 + "\n", {}, {{kError, "ssh: no key found"}}},
      {"options lines are not loaded",
       "from=\"10.0.0.1\" ssh-ed25519 " + kEd25519 + "\ncommand=\"echo a b\",no-pty ssh-rsa " + kRsa +
           "\nrestrict ssh-rsa " + kRsa + " c\n",
       {},
       {{kError, "authorised_keys line 1: key options are not supported, key not loaded"},
        {kError, "authorised_keys line 2: key options are not supported, key not loaded"},
        {kError, "authorised_keys line 3: key options are not supported, key not loaded"}}},
      {"only comments", "# nothing\n", {}, {{kError, "ssh: no key found"}}},
  };
  for (const Case& c : cases) {
    const AuthorisedKeys loaded = ParseAuthorisedKeys(c.text);
    EXPECT_EQ(loaded.keys, c.keys) << c.name;
    EXPECT_EQ(loaded.log, c.log) << c.name;
  }
}

}  // namespace
}  // namespace velkarin::operators::ssh
