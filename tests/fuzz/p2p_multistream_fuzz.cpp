// Protocol negotiation against a peer that sends anything: both sides end
// with a protocol they offered or an error, never reading past the end of
// what was sent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "p2p/multistream/multistream.h"
#include "p2p/stream/tcp_stream.h"

VELKARIN_FUZZ_TARGET(p2p_multistream) {
  using namespace velkarin::p2p;
  const std::vector<std::string> offered = {"/noise", "/yamux/1.0.0"};
  const auto offers = [&](const std::string& p) { return std::find(offered.begin(), offered.end(), p) != offered.end(); };
  for (const bool as_listener : {true, false}) {
    auto [peer, ours] = MakeMemoryStreamPair();
    if (!peer->Write({data, size}, {}).ok()) std::abort();
    peer->CloseWrite();
    const auto chosen = as_listener ? NegotiateProtocol(*ours, offered, {}) : SelectProtocol(*ours, offered, {});
    if (chosen.ok() && !offers(*chosen)) std::abort();
  }
  return 0;
}
