/*
 * Helpers over the host interfaces: one gathers a stream into memory up to a bound, the other
 * splits a peer address into ID and transport part.
 */
#include "p2p/host/host.h"

#include <array>
#include <cstddef>

namespace velkarin::p2p {

base::Result<Bytes> ReadToEnd(Stream& stream, std::size_t limit, std::stop_token stop) {
  Bytes out;
  std::array<std::uint8_t, 4096> chunk{};
  while (true) {
    const auto read = stream.Read(chunk, stop);
    if (!read.ok()) return base::MakeError(read.error());
    if (*read == 0) return out;
    // Checked before the append, so out never exceeds limit: with a limit of 5000, a read of 1000
    // after 4096 makes 5096 and fails, while exactly 5000 passes.
    if (out.size() + *read > limit) return base::MakeError("message too large");
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*read));
  }
}

base::Result<PeerInfo> PeerInfoFromMultiaddr(const Multiaddr& address) {
  const auto& parts = address.components();
  if (parts.empty() || parts.back().code != MultiaddrCode::kP2p) {
    return base::MakeError("address has no /p2p/ peer ID: " + address.ToText());
  }
  auto id = PeerId::FromBytes(parts.back().value);
  if (!id.ok()) return base::MakeError(id.error());
  PeerInfo info{*id, {}};
  // A lone /p2p/ component has no transport part, so the list stays empty.
  if (parts.size() > 1) info.addresses.push_back(address.WithoutLast());
  return info;
}

}  // namespace velkarin::p2p
