// Any line into the PTP commands over an engine of three instances (one a
// mesh feed filed twice, one with a master side): every line gets an
// answer, never a crash, and the registry keeps its 23 entries.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "../ptp/commands_support.h"
#include "fuzz_input.h"
#include "ptp/commands/commands.h"

namespace {

using namespace velkarin::ptp::commands;

struct Fixture {
  Fixture() {
    auto a = std::make_shared<testing::FakeInstance>(cells.NewIdentity("gm1"), testing::Port(1, 5), 0);
    a->master_side = true;
    auto feed = std::make_shared<testing::FakeInstance>(cells.NewIdentity(""), testing::Port(2, 1001), 24);
    auto server = std::make_shared<testing::FakeInstance>(cells.NewIdentity("gm2"), testing::Port(3, 6), 1);
    server->server_only = true;
    engine.entries = {{a, false}, {feed, false}, {feed, true}, {server, false}};
    RegisterCliCommands(registry, [this] { return &engine; });
  }
  std::mutex lock;
  velkarin::core::PeerIdentities store{"", lock, [](std::string_view) {}};
  velkarin::ptp::PeerIdentityCells cells{store};
  testing::FakeEngine engine;
  velkarin::core::CommandRegistry registry;
};

}  // namespace

VELKARIN_FUZZ_TARGET(ptp_commands) {
  static Fixture* fixture = new Fixture();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The command words first, so most inputs reach a handler.
  static const char* const kPrefixes[] = {"", "show ptp ", "set ptp peer ", "set ptp peer info "};
  const std::string full = std::string(kPrefixes[size % 4]) + std::string(line);
  (void)fixture->registry.processCmd(full, nullptr);
  if (fixture->registry.Size() != 23) std::abort();
  return 0;
}
