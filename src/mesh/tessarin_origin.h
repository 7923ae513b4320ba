#pragma once
// What a mesh feed's port instance stands for: the feed's role, the peer's
// address and peer ID, the mesh interface, and an identifier naming both
// ends of the feed.
#include <string>
#include <string_view>

#include "ptp/common/statistics.h"

namespace velkarin::mesh {

// Which side of a feed this node is (the TessarinType of the feed).
enum class FeedRole { kClient = 0, kServer = 1 };

class TessarinOrigin final : public ptp::Origin {
 public:
  // remote_addr is the peer's address text; the IDs are base58.
  TessarinOrigin(FeedRole role, std::string_view remote_addr, std::string_view remote_id, std::string iface,
                 std::string_view local_id);

  std::string Description() const override { return description_; }
  std::string Identifier() const override { return identifier_; }
  std::string Iface() const override { return iface_; }
  std::string Name() const override;
  int Type() const override { return kTessarinType; }
  int Vlan() const override { return 0; }

  void AddToIdentifier(std::string_view text) { identifier_ += text; }

  // The mesh's entry among the origin type names.
  static constexpr int kTessarinType = 1;

 private:
  std::string description_;
  std::string iface_;
  std::string identifier_;
};

}  // namespace velkarin::mesh
