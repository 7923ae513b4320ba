// What an SSH client's own text looks like in the log.
#include "operator/ssh/client_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkarin::operators::ssh {
namespace {

TEST(EscapeControls, ControlCharactersBecomeHexEscapesAndTheRestStays) {
  struct Case {
    std::string name, in, out;
  };
  const std::vector<Case> cases = {
      {"plain banner", "SSH-2.0-OpenSSH_9.2p1 Debian-2", "SSH-2.0-OpenSSH_9.2p1 Debian-2"},
      {"colour and bell", "GET \x1b[31mred\x07", "GET \\x1b[31mred\\x07"},
      {"line ends and tabs", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
      {"nul and delete", std::string("x\0y\x7f", 4), "x\\x00y\\x7f"},
      {"C1 control in UTF-8", "csi\xc2\x9b" "2J", "csi\\xc2\\x9b2J"},
      {"other UTF-8 stays", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac"},
      {"a lone lead byte at the end", "x\xc2", "x\xc2"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace velkarin::operators::ssh
