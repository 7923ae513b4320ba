/*
 * Builds a feed origin's texts once, at construction, so the getters only hand back stored
 * strings.
 */
#include "mesh/tessarin_origin.h"

#include <utility>

#include <fmt/format.h>

namespace velkarin::mesh {

TessarinOrigin::TessarinOrigin(FeedRole role, std::string_view remote_addr, std::string_view remote_id,
                               std::string iface, std::string_view local_id)
    : description_(fmt::format("{} {}/{}", role == FeedRole::kClient ? "Client of" : "Server to", remote_addr,
                               remote_id)),
      iface_(std::move(iface)),
      identifier_(fmt::format("Local: {}, Remote: {}", local_id, remote_id)) {}

// kTessarinType indexes the shared name table, so it must match the mesh's position there.
std::string TessarinOrigin::Name() const { return std::string(ptp::OriginTypeNames[kTessarinType]); }

}  // namespace velkarin::mesh
