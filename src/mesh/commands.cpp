/*
 * Renders the mesh's state as fixed-width terminal text for the show commands. Each report
 * receives a MeshView, reads the tables it needs under their lock or from a copy, and returns one
 * string with headings and a line or block per record. The feed tables, the foreign-seat table and
 * the reservations are read separately, so two reports may show different moments.
 * RegisterCliCommands ties the reports to the registry, and the objects behind the view must live
 * as long as those commands can be called.
 */
#include "mesh/commands.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "base/go_format.h"
#include "platform/udp_socket.h"
#include "ptp/controller/tessarin_hooks.h"

namespace velkarin::mesh {

namespace {

std::string CapabilitiesOrNone(const tessarin::UpstreamQuality& quality) {
  return quality.capabilities_size() == 0 ? "<none>" : getCapabilitiesString(quality);
}

// The IP text of a multiaddress that begins with one.
std::optional<std::string> IPOf(const p2p::Multiaddr& address) {
  const auto& parts = address.components();
  // Only the first component counts, so an address whose IP follows some other component gives no
  // value, just like an empty one.
  if (parts.empty()) return std::nullopt;
  const auto code = parts.front().code;
  if (code != p2p::MultiaddrCode::kIp4 && code != p2p::MultiaddrCode::kIp6) return std::nullopt;
  return platform::IPAddress::FromBytes(parts.front().value).String();
}

// The address column of a peer: the IP of the first address the peer
// store holds, "<no ip>" without one, nothing when that address has no IP.
std::string AddressColumn(p2p::Host& host, const p2p::PeerId& peer) {
  const auto addresses = host.Peers().Addresses(peer);
  if (addresses.empty()) return fmt::sprintf("%-15s  ", "<no ip>");
  const auto ip = IPOf(addresses.front());
  return ip ? fmt::sprintf("%-15s  ", *ip) : "";
}

std::string PeerLine(ConnectedPeer& record, bool servers) {
  const float remote = record.GetRemoteDistance();
  std::string line = fmt::sprintf("%-15s  %-20s  ", record.addr.String(), ptp::FormatErrorOfSource(remote));
  // Read afresh from the port instance.
  if (servers) line += fmt::sprintf("%-21s  ", ptp::FormatErrorOfSource(record.GetLocalErrorOfSource()));
  // Taken only now because both distance getters above lock the same non-recursive mutex
  // themselves; calling them under this guard would deadlock.
  std::lock_guard lock(record.lock);
  if (!servers) line += fmt::sprintf("%-16s  ", base::FormatFloatFixed(record.reputationScore, 6));
  // The star marks a feed that steers; one that is only monitored leaves the column blank but
  // still padded.
  line += fmt::sprintf("%-6s  ", record.monitorOnly ? "" : "   *");
  line += fmt::sprintf("%-30s", CapabilitiesOrNone(record.upstreamQuality));
  return line + "\n";
}

std::string Connectedness(p2p::Connectedness c) {
  // Without a default label a compiler can warn about a new enumerator, and a value outside the
  // four still gets a text below.
  switch (c) {
    case p2p::Connectedness::kNotConnected: return "NotConnected";
    case p2p::Connectedness::kConnected: return "Connected";
    case p2p::Connectedness::kCanConnect: return "CanConnect";
    case p2p::Connectedness::kCannotConnect: return "CannotConnect";
  }
  return "(unrecognized)";
}

std::string Joined(const std::set<std::uint32_t>& domains) {
  std::string text;
  // The set iterates in ascending order, so domains 30 and 4 come out as "4, 30", with the
  // separator put before each entry but the first.
  for (const auto domain : domains) text += (text.empty() ? "" : ", ") + std::to_string(domain);
  return text;
}

}  // namespace

std::string getCapabilitiesString(const tessarin::UpstreamQuality& quality) {
  std::string text;
  for (const auto& c : quality.capabilities()) {
    if (!text.empty()) text += ", ";
    text += c.parameters().empty() ? c.capabilitytype() : fmt::format("{}:{}", c.capabilitytype(), c.parameters());
  }
  return text;
}

std::string GetPeers(MeshView view, bool servers) {
  std::string out = "\n\r";
  out += fmt::sprintf("%-15s  %-20s  ", "Address", "Remote Root Distance");
  out += servers ? fmt::sprintf("%-21s  ", "Local Error Of Source") : fmt::sprintf("%-16s  ", "Reputation Score");
  out += fmt::sprintf("%-6s  ", "Active") + fmt::sprintf("%-30s\n\n", "Capabilities");
  // Held over the whole listing while PeerLine locks one record at a time. The order is table lock
  // first, record lock second, as in the control loop; the reverse order elsewhere could deadlock.
  std::lock_guard tables(view.state.tablesLock);
  const auto& table = servers ? view.state.serverPeers : view.state.clientPeers;
  for (const auto& [peer, record] : table) out += PeerLine(*record, servers);
  if (table.empty()) out += "No peers found\n";
  return out;
}

std::string GetSeatStats(MeshView view) {
  std::size_t servers = 0;
  std::size_t clients = 0;
  {
    // Both sizes are taken under one lock so that they belong to the same moment, and the lock is
    // gone before the text is built.
    std::lock_guard tables(view.state.tablesLock);
    servers = view.state.serverPeers.size();
    clients = view.state.clientPeers.size();
  }
  const auto& config = view.state.config;
  const auto fill = config.clientSeatsToFill;
  const auto offer = config.serverSeatsToOffer;
  std::string out = "\n\r";
  out += fmt::sprintf("My ID is: %s\n\r", view.host.Id().ToText());
  out += fmt::sprintf("My RootDistance is: %s\n\r", base::FormatFloatFixed(view.scores.OurQualityToAdvertise().rootdistance(), 0));
  out += "\n\r";
  out += "Time sent from other peers to this peer:\n\r";
  out += fmt::sprintf("Current server peer(s): %d\n\r", servers);
  // The size is made signed before the subtraction: with 2 seats to fill and 3 servers this prints
  // -1, where unsigned arithmetic would wrap to a huge number.
  out += fmt::sprintf("Unfilled client seats: %d\n\r", fill - static_cast<std::int64_t>(servers));
  out += fmt::sprintf("Max seats: %d\n\r", fill);
  out += "\n\r";
  out += "Time sent from this peer to other peers:\n\r";
  out += fmt::sprintf("Current client peer(s): %d\n\r", clients);
  out += fmt::sprintf("Unfilled server seats: %d\n\r", offer - static_cast<std::int64_t>(clients));
  out += fmt::sprintf("Max seats: %d\n\r", offer);
  return out;
}

std::string GetCapacityStats(MeshView view) {
  std::string out = "\n\r";
  out += fmt::sprintf("%-15s  %-13s  %-15s  %-55s  %-30s  %-20s\n\n", "Address", "Root Distance", "Seats Available",
                      "Peer ID", "Capabilities", "Blacklisted");
  // The foreign-seat table has its own lock, apart from tablesLock. It stays held until the end,
  // so the empty test after the loop sees the same table that was listed.
  std::lock_guard lock(view.state.lock);
  for (const auto& [peer, entry] : view.state.foreignSeats) {
    const auto& announcement = entry.announceMessage;
    const auto& quality = announcement.upstreamquality();
    out += AddressColumn(view.host, peer);
    out += fmt::sprintf("%-13s  ", ptp::FormatErrorOfSource(quality.rootdistance()));
    out += fmt::sprintf("%-15s  ", fmt::sprintf("%d", announcement.seatsavailable()));
    out += fmt::sprintf("%-55s  ", peer.ToText());
    out += fmt::sprintf("%-30s  ", CapabilitiesOrNone(quality));
    out += fmt::sprintf("%-20s", entry.blacklisted > 0 ? fmt::sprintf("Yes: for %d periods", entry.blacklisted) : "No");
    out += "\n\r";
  }
  if (view.state.foreignSeats.empty()) out += "No capacity peers found\n";
  return out;
}

std::string GetNetworkStats(MeshView view) {
  std::string out = "\n\r";
  out += fmt::sprintf("%-15s  %-15s  %-55s\n\n", "Address", "Status", "Peer ID");
  auto peers = view.host.Peers().Peers();
  // Sorting by the text form gives repeated calls the same order, whatever order the peer store
  // returns.
  std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.ToText() < b.ToText(); });
  bool any = false;
  for (const auto& peer : peers) {
    // This node's own entry is left out, which is why a flag and not the size of the list decides
    // about the closing text: a store holding only this node still reports no peers.
    if (peer == view.host.Id()) continue;
    any = true;
    out += AddressColumn(view.host, peer);
    out += fmt::sprintf("%-15s  ", Connectedness(view.host.ConnectednessTo(peer)));
    out += fmt::sprintf("%-55s\r\n", peer.ToText());
  }
  if (!any) out += "No network peers found\n";
  return out;
}

std::string GetReservationStats(MeshView view) {
  // Working on a copy means no state lock is needed while formatting. Of the records it refers to,
  // only the address is read, which is not among the fields the record's own lock guards.
  const auto reservations = view.state.ReservationsCopy();
  std::string out = "\n\r";
  for (std::size_t i = 0; i < reservations.size(); ++i) {
    const auto& r = reservations[i];
    out += fmt::sprintf("-- Reservation %d --\n\r", i);
    out += fmt::sprintf("Minimum preference score: %d\n\r", r.minimumScore);
    out += fmt::sprintf("Seats total: %d\n\r", r.seatsTotal);
    out += fmt::sprintf("Seats occupied: %d\n\r", r.peersOccupying.size());
    if (!r.domains.empty()) out += fmt::sprintf("Domains allowed: %s\n\r", Joined(r.domains));
    if (!r.peersOccupying.empty()) {
      out += "Peer IPs :\n\r";
      for (const auto& [peer, record] : r.peersOccupying) out += fmt::sprintf("- %s\n\r", record->addr.String());
    }
    out += "\n\r";
  }
  return out;
}

void RegisterCliCommands(core::CommandRegistry& registry, MeshView view) {
  using Answer = std::string (*)(MeshView);
  // The handler copies the view and the function pointer, so both outlive this call. It ignores
  // the arguments and the broadcast and answers with a single string.
  const auto add = [&registry, view](const char* last, Answer answer) {
    registry.RegisterCommand(core::Command{
        {"show", "tessarin", last},
        [view, answer](const std::vector<std::string>&, core::Broadcast*) { return answer(view); }});
  };
  // These two lambdas capture nothing and so convert to the plain function pointer, fixing the
  // flag that GetPeers takes; the other reports already have the right signature.
  add("clients", [](MeshView v) { return GetPeers(v, false); });
  add("servers", [](MeshView v) { return GetPeers(v, true); });
  add("seats", GetSeatStats);
  add("capacity", GetCapacityStats);
  add("network", GetNetworkStats);
  add("reservations", GetReservationStats);
}

}  // namespace velkarin::mesh
