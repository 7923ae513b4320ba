#include "ptp/identity/peer_identity.h"

#include <fmt/format.h>

#include "core/identities/go_json.h"
#include "core/identities/identities_file.h"

namespace velkarin::ptp {

namespace {

// A value as the listings show it: tab-indented JSON.
base::Result<std::string> Indented(const nlohmann::json& value) {
  std::string compact;
  if (auto st = core::AppendGoJson(compact, value); !st) return base::MakeError(st.error());
  return core::IndentGoJson(compact, "", "\t");
}

// A removed JSON association: a text shows its characters, anything else
// its compact JSON.
std::string RemovedText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string compact;
  if (auto st = core::AppendGoJson(compact, value); !st) return st.error();
  return compact;
}

template <class List>
bool InBounds(const List& list, std::int64_t index) {
  return index >= 0 && static_cast<std::size_t>(index) < list.size();
}

}  // namespace

PeerIdentityCell::PeerIdentityCell(core::PeerIdentities& store, core::Identity initial)
    : store_(store), identity_(std::make_shared<const core::Identity>(std::move(initial))) {}

template <class Change>
std::string PeerIdentityCell::Edit(Change change) {
  std::lock_guard lock(state_);
  auto copy = std::make_shared<core::Identity>(Current()->DeepCopy());
  bool failed = false;
  std::string answer = change(*copy, failed);
  if (failed) return answer;
  identity_.store(copy);
  if (auto saved = store_.SaveIdentity(*copy); !saved) {
    answer += fmt::format("\npeer identities file not written: {}", saved.error());
  }
  return answer;
}

std::string PeerIdentityCell::GetPeerInfoId() const { return Current()->ID; }

std::string PeerIdentityCell::GetPeerInfoData() const { return Current()->Data; }

std::string PeerIdentityCell::GetPeerInfoJSONData() const {
  auto text = Indented(Current()->DataJSON);
  if (!text) return fmt::format("error: {}\n", text.error());
  return *text + "\n";
}

std::string PeerIdentityCell::GetPeerInfoAssociations() const {
  const auto identity = Current();
  std::string out;
  for (std::size_t i = 0; i < identity->Associations.size(); ++i) {
    out += fmt::format("{}:{{{}}}\n", i, identity->Associations[i]);
  }
  return out;
}

std::string PeerIdentityCell::GetPeerInfoJSONAssociations() const {
  const auto identity = Current();
  std::string out;
  for (std::size_t i = 0; i < identity->AssociationsJSON.size(); ++i) {
    auto text = Indented(identity->AssociationsJSON[i]);
    out += fmt::format("{}:{}\n", i, text ? *text : text.error());
  }
  return out;
}

std::string PeerIdentityCell::SetPeerInfoData(std::string_view text) {
  return Edit([&](core::Identity& copy, bool&) {
    copy.Data = std::string(text);
    return std::string("peer data set ok");
  });
}

std::string PeerIdentityCell::SetPeerInfoJSONData(std::string_view text) {
  return Edit([&](core::Identity& copy, bool& failed) {
    auto value = core::DecodeJsonValue(text);
    if (!value) {
      failed = true;
      return fmt::format("peer data not set: {}", value.error());
    }
    copy.DataJSON = std::move(*value);
    return std::string("peer data set ok");
  });
}

std::string PeerIdentityCell::AddPeerInfoAssociation(std::string_view text) {
  return Edit([&](core::Identity& copy, bool&) {
    copy.Associations.emplace_back(text);
    return fmt::format("added {}:{{{}}}", copy.Associations.size() - 1, text);
  });
}

std::string PeerIdentityCell::AddPeerInfoJSONAssociation(std::string_view text) {
  return Edit([&](core::Identity& copy, bool& failed) {
    auto value = core::DecodeJsonValue(text);
    if (!value) {
      failed = true;
      return fmt::format("did not add: {}\n", value.error());
    }
    // A text that decodes to null is kept as a null entry.
    copy.AssociationsJSON.push_back(std::move(*value));
    return fmt::format("added {}:{{{}}}", copy.AssociationsJSON.size() - 1, text);
  });
}

std::string PeerIdentityCell::DeletePeerInfoAssociation(std::int64_t index) {
  return Edit([&](core::Identity& copy, bool& failed) {
    auto& list = copy.Associations;
    if (!InBounds(list, index)) {
      failed = true;
      return fmt::format("out of bounds: {}", index);
    }
    const std::string removed = list[static_cast<std::size_t>(index)];
    list.erase(list.begin() + index);
    return fmt::format("deleted {}:{{{}}}", index, removed);
  });
}

std::string PeerIdentityCell::DeletePeerInfoJSONAssociation(std::int64_t index) {
  return Edit([&](core::Identity& copy, bool& failed) {
    auto& list = copy.AssociationsJSON;
    if (!InBounds(list, index)) {
      failed = true;
      return fmt::format("out of bounds: {}", index);
    }
    const std::string removed = RemovedText(list[static_cast<std::size_t>(index)]);
    list.erase(list.begin() + index);
    return fmt::format("deleted {}:{{{}}}", index, removed);
  });
}

std::shared_ptr<PeerIdentityCell> PeerIdentityCells::NewIdentity(const std::string& peer_id) {
  std::lock_guard lock(mu_);
  auto& slot = cells_[peer_id];
  auto cell = slot.lock();
  if (!cell) {
    auto stored = store_.LoadIdentity(peer_id);
    core::Identity identity;
    if (stored) {
      identity = std::move(*stored);
    } else {
      identity.ID = peer_id;
    }
    cell = std::make_shared<PeerIdentityCell>(store_, std::move(identity));
    slot = cell;
  }
  // A failed write is printed by the store; a port is made all the same.
  (void)store_.SaveIdentity(*cell->Current());
  return cell;
}

PeerIdentityCells& GetPeerIdentityCells() {
  static PeerIdentityCells* cells = new PeerIdentityCells(core::GetPeerIdentities());
  return *cells;
}

}  // namespace velkarin::ptp
