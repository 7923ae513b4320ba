#pragma once
// The peer identity a port instance carries with each observation, and
// the operator's edits of it. Every port of one peer id shares one
// PeerIdentityCell: two edits in a row that reach different ports of that
// peer then both end up in the peer identities file.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/identities/identity.h"
#include "core/identities/peer_identities.h"

namespace velkarin::ptp {

class PeerIdentityCell {
 public:
  PeerIdentityCell(core::PeerIdentities& store, core::Identity initial);

  // The identity now in place. A stored identity never changes: an edit
  // puts a changed copy in its place, so a reference taken for an
  // observation keeps what it was made with.
  std::shared_ptr<const core::Identity> Current() const { return identity_.load(); }

  std::string GetPeerInfoId() const;
  std::string GetPeerInfoData() const;
  std::string GetPeerInfoJSONData() const;
  std::string GetPeerInfoAssociations() const;
  std::string GetPeerInfoJSONAssociations() const;

  // The edits: copy, change, put in place, save. When the file cannot be
  // written the answer gains the line "peer identities file not written:
  // <error>"; the new identity is in place all the same.
  std::string SetPeerInfoData(std::string_view text);
  std::string SetPeerInfoJSONData(std::string_view text);
  std::string AddPeerInfoAssociation(std::string_view text);
  std::string AddPeerInfoJSONAssociation(std::string_view text);
  std::string DeletePeerInfoAssociation(std::int64_t index);
  std::string DeletePeerInfoJSONAssociation(std::int64_t index);

 private:
  // Runs one edit under the edit lock: `change` alters the copy and
  // returns the answer, or sets `failed` and the copy is dropped.
  template <class Change>
  std::string Edit(Change change);

  core::PeerIdentities& store_;
  std::mutex state_;  // serialises the edits
  std::atomic<std::shared_ptr<const core::Identity>> identity_;
};

// Hands out the cell of each peer id; a cell lives while a port holds it.
class PeerIdentityCells {
 public:
  explicit PeerIdentityCells(core::PeerIdentities& store) : store_(store) {}

  // The cell of the id: the one the ports of this id already share, else
  // one with the stored identity (or a new one with only the id). Either
  // way the identity is saved, so every port's peer appears in the file,
  // also for an empty id.
  std::shared_ptr<PeerIdentityCell> NewIdentity(const std::string& peer_id);

 private:
  core::PeerIdentities& store_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<PeerIdentityCell>> cells_;
};

// The process's cells, over the process's peer identities.
PeerIdentityCells& GetPeerIdentityCells();

}  // namespace velkarin::ptp
