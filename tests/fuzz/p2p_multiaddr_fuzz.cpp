// Multiaddresses from a peer, in both forms: either refused, or read into
// an address that writes back as the same bytes, and whose text reads back
// as the same address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.h"
#include "p2p/codec/multiaddr.h"

VELKARIN_FUZZ_TARGET(p2p_multiaddr) {
  using velkarin::p2p::Multiaddr;
  const auto binary = Multiaddr::FromBytes({data, size});
  if (binary.ok()) {
    if (binary->ToBytes() != std::vector<std::uint8_t>(data, data + size)) std::abort();
    const auto reread = Multiaddr::FromText(binary->ToText());
    if (!reread.ok() || !(*reread == *binary)) std::abort();
  }
  const auto text = Multiaddr::FromText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (text.ok()) {
    const auto reread = Multiaddr::FromBytes(text->ToBytes());
    if (!reread.ok() || !(*reread == *text)) std::abort();
  }
  return 0;
}
