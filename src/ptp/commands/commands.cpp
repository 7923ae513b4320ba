/*
 * Turns operator command words into text answers and into changes on the PTP engine.
 * RegisterCliCommands binds each word path to a closure that asks the getter for the engine on
 * every call, finds the port instance by local port and domain, by peer id or by a port-or-all
 * word, and hands the rest to that instance or its peer identity cell. Handlers receive the words
 * after the registered path, so words[0] is the first argument. Bad input is answered with a usage
 * or error text, and nothing is kept here between calls.
 */
#include "ptp/commands/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "base/go_duration.h"
#include "base/int128.h"
#include "base/text.h"
#include "ptp/controller/tessarin_hooks.h"

namespace velkarin::ptp::commands {

namespace {

using Words = std::vector<std::string>;

constexpr std::string_view kNotEnabled = "PTP not enabled";
constexpr std::string_view kClientNotFound = "Client not found";

// A decimal integer as the operators type it: an optional sign, then
// digits, within 64 bits.
std::optional<std::int64_t> Atoi(std::string_view word) {
  auto value = base::ParseInt64(word);
  if (!value) return std::nullopt;
  return *value;
}

// Two's-complement cut to the field's width, as a conversion in the
// original program keeps the low bits.
template <class T>
T Cut(std::int64_t v) {
  // A number outside the field is not refused but wraps: port 65541 selects local port 5, and -1
  // selects 65535.
  return static_cast<T>(static_cast<std::uint64_t>(v));
}

// Unlike Cut this saturates, so a huge client count stays huge instead of wrapping to a small or
// negative one.
int ClampToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

base::Duration Since(base::WallTime now, base::WallTime then) {
  // The difference of two 64-bit times can need 65 bits, so it is taken in 128 and then limited.
  // The lower limit is -max, not the 64-bit minimum, so the result can still be negated without
  // overflow. A time later than now gives a negative duration.
  const base::Int128 d = static_cast<base::Int128>(now.UnixNanos()) - then.UnixNanos();
  const base::Int128 max = std::numeric_limits<std::int64_t>::max();
  return base::Duration{static_cast<std::int64_t>(std::clamp(d, -max, max))};
}

// Rebuilds free text that arrived as separate words, with one space between them: 7, rack, b from
// index 1 gives "rack b". A start at or past the end gives an empty string.
std::string Join(const Words& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out.push_back(' ');
    out += words[i];
  }
  return out;
}

// Each instance once: a mesh feed's entry under its peer's port identity
// is passed over, its entry under the local port number is kept.
std::vector<std::shared_ptr<PortView>> Instances(const EngineView& engine) {
  std::vector<std::shared_ptr<PortView>> out;
  std::set<const PortView*> seen;
  for (const auto& entry : engine.Ports()) {
    // The insert comes last on purpose: a skipped mesh entry must not mark its instance as seen,
    // or the entry under the local port number would be dropped too. Instances are compared by
    // pointer, and the engine's order is kept.
    if (entry.underMeshPortIdentity || !entry.port || !seen.insert(entry.port.get()).second) continue;
    out.push_back(entry.port);
  }
  return out;
}

// Returns the first instance that matches both numbers, or null. The arguments are already cut to
// field width by the callers.
std::shared_ptr<PortView> ByPortAndDomain(const EngineView& engine, std::uint16_t port, std::uint8_t domain) {
  for (const auto& instance : Instances(engine)) {
    if (instance->GetLocalPortID().PortNumber == port && instance->GetDomain() == domain) return instance;
  }
  return nullptr;
}

std::shared_ptr<PortView> ByPeerId(const EngineView& engine, const std::string& id) {
  // Walks the raw port entries rather than Instances, since a second entry for the same instance
  // does no harm when the first match is returned. The id is compared as text, so it must be typed
  // exactly as the peers table shows it.
  for (const auto& entry : engine.Ports()) {
    if (entry.port && entry.port->PeerIdentity().GetPeerInfoId() == id) return entry.port;
  }
  return nullptr;
}

// Wraps plain functions into registry handlers that do the shared checks first. Each closure
// copies the getter and its texts, so the handlers stay valid after this object is gone, which
// matters because RegisterCliCommands keeps it only as a local.
class Handlers {
 public:
  explicit Handlers(EngineGetter engine) : engine_(std::move(engine)) {}

  // Commands that need the controller answer "PTP not enabled" without it.
  core::ShowFunction NeedsEngine(std::function<std::string(EngineView&, const Words&)> body) const {
    return [engine = engine_, body = std::move(body)](const Words& words, core::Broadcast*) {
      // Fetched at each call and not at registration, so commands can be registered before the
      // controller exists and follow it when it appears or goes.
      EngineView* e = engine();
      if (e == nullptr) return std::string(kNotEnabled);
      return body(*e, words);
    };
  }

  // The commands of one instance selected by local port id and domain.
  core::ShowFunction ByPortCommand(std::string usage, std::string domain_error,
                                   std::function<std::string(PortView&)> answer) const {
    // NeedsEngine runs first, so without an engine even a command typed with no arguments answers
    // "PTP not enabled" and not its usage.
    return NeedsEngine([=](EngineView& e, const Words& words) {
      if (words.size() < 2) return usage;
      const auto port = Atoi(words[0]);
      if (!port) return "unable to parse localport id: " + words[0];
      const auto domain = Atoi(words[1]);
      if (!domain) return domain_error + words[1];
      auto instance = ByPortAndDomain(e, Cut<std::uint16_t>(*port), Cut<std::uint8_t>(*domain));
      // Numbers that parse but match no instance give an empty answer, where the peer id commands
      // say "Client not found".
      return instance ? answer(*instance) : std::string();
    });
  }

  // The commands of one instance selected by peer id; `min_words` below
  // which the usage answers.
  core::ShowFunction ByPeerCommand(std::size_t min_words, std::string usage,
                                   std::function<std::string(PeerIdentityCell&, const Words&)> answer) const {
    return [engine = engine_, min_words, usage = std::move(usage), answer = std::move(answer)](const Words& words,
                                                                                                core::Broadcast*) {
      // Here the word count is tested before the engine, so the usage is available without a
      // controller. min_words must be at least 1, because words[0] is read below, and 2 for
      // answers that read words[1].
      if (words.size() < min_words) return usage;
      EngineView* e = engine();
      // A missing engine and an unknown id both end as a null instance and share one answer. The
      // shared pointer keeps the instance alive while the answer runs.
      auto instance = e ? ByPeerId(*e, words[0]) : nullptr;
      if (!instance) return std::string(kClientNotFound);
      return answer(instance->PeerIdentity(), words);
    };
  }

 private:
  EngineGetter engine_;
};

std::string ShowSockets(EngineView& e) {
  std::string out = "Type\t\tSocket\t\tInterface\t\tPort\r\n";
  // The global pair is optional, and each pair is printed as two rows, event port first and then
  // general port. Layer 2 interfaces have no port and show a dash.
  if (auto global = e.GlobalSockets()) {
    out += fmt::format("L4 (udp)\tGlobal\t\t   *  \t\t\t{}\r\n", global->EventPort);
    out += fmt::format("L4 (udp)\tGlobal\t\t   *  \t\t\t{}\r\n", global->GeneralPort);
  }
  for (const auto& pair : e.InterfaceSockets()) {
    out += fmt::format("L4 (udp)\tIfSpecific\t{}\t\t\t{}\r\n", pair.Iface, pair.EventPort);
    out += fmt::format("L4 (udp)\tIfSpecific\t{}\t\t\t{}\r\n", pair.Iface, pair.GeneralPort);
  }
  for (const auto& iface : e.Layer2Interfaces()) out += fmt::format("L2 (eth)\tIfSpecific\t{}\t\t\t-\r\n", iface);
  return out;
}

std::string ShowPeers(EngineView& e) {
  std::string out =
      "Peer id\tRemote IP\tDomain\tErrorOfSource\tSync Int\tDelayReq Int\tLocal Port ID\t\tRemote Port ID\r\n\r\n";
  for (const auto& instance : Instances(e)) {
    std::string ip = instance->GetRemoteIP();
    // A lone tab stands in for the missing address so that the later columns keep their place.
    if (ip.empty()) ip = "\t";
    out += fmt::format("{}\t{}\t{}\t{}\t{}\t\t{}\t\t{}\t{}\r\n", instance->PeerIdentity().GetPeerInfoId(), ip,
                       instance->GetDomain(), FormatErrorOfSource(instance->GetErrorOfSource()),
                       instance->GetActualSyncPPS(), instance->GetActualDelayReqPPS(),
                       instance->GetLocalPortID().String(), instance->GetRemotePortID().String());
  }
  return out;
}

std::string ShowPacketStats(EngineView& e) {
  PacketStats& stats = e.GetPacketStats();
  std::string out = "\n\r";
  // The switch state is only reported: records already collected are listed even while logging is
  // disabled.
  out += stats.Enabled() ? "Message logging is: enabled\n" : "Message logging is: disabled\n";
  out += "\n\r";
  const auto records = stats.Snapshot();
  // One reading taken after the snapshot serves all records, so their ages are measured against
  // the same moment.
  const base::WallTime now = e.Now();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const MessageSrcRecord& r = records[i].second;
    // The rule is drawn wherever the interface differs from the record just before, so it
    // separates interfaces cleanly only as far as the snapshot keeps their records together.
    if (i > 0 && records[i - 1].second.Iface != r.Iface) out += std::string(79, '-') + "\n" + "\n\r";
    if (r.TsIfname.empty()) {
      out += fmt::format("Interface: {} - PTP Domain: {} - Src IP: {} - TS Type: {}\n", r.Iface, r.Domain, r.SrcIP,
                         r.TsType);
    } else {
      out += fmt::format("Interface: {} - PTP Domain: {} - Src IP: {} - TS Type: {} - TS Interface: {}\n", r.Iface,
                         r.Domain, r.SrcIP, r.TsType, r.TsIfname);
    }
    out += FormatPacketStats("NORMAL", "ERR_QUEUE", r.Packets);
    const base::Duration since = Since(now, r.LastTimeUpdated);
    if (since >= base::kSecond) {
      // Cuts the age down to whole seconds, so 2.7 s is shown as 2 s. Ages under one second,
      // including negative ones, get no stale line.
      const base::Duration whole = since - since % base::kSecond;
      out += fmt::format("  (stale: time since last update: {})\n", base::FormatDuration(whole));
    }
    out += "\n\r";
  }
  return out;
}

std::string SetSimulator(EngineView& e, const Words& words) {
  static const std::string kUsage =
      "usage: set ptp peer simulator <localport id> <ptp domain> <no simulated clients> [enable|disable]";
  if (words.size() < 4) return kUsage;
  const auto port = Atoi(words[0]);
  if (!port) return "unable to parse localport id: " + words[0];
  const auto domain = Atoi(words[1]);
  if (!domain) return "unable to parse ptp domain: " + words[1];
  const auto clients = Atoi(words[2]);
  // The client count has to parse even for disable, though only the start uses it.
  if (!clients) return "unable to parse the number of simulated clients: " + words[2];
  const bool enable = words[3] == "enable";
  // The substr(7) drops the leading "usage: " so that the text fits inside the brackets; a change
  // to that prefix needs a change here.
  if (!enable && words[3] != "disable") return "disable or enable? (" + kUsage.substr(7) + ")";
  auto instance = ByPortAndDomain(e, Cut<std::uint16_t>(*port), Cut<std::uint8_t>(*domain));
  if (!instance) return std::string();
  return enable ? instance->StartSimulator(ClampToInt(*clients)) : instance->StopSimulator();
}

// The instances a "<local_port_id>|all" word names: every instance once
// for "all", else the first with that local port number; none when the
// word is neither.
std::optional<std::vector<std::shared_ptr<PortView>>> Selected(EngineView& e, const std::string& word) {
  if (word == "all") return Instances(e);
  const auto port = Atoi(word);
  // No value means the word was neither "all" nor a number, which callers report as an invalid
  // port. A number without an instance gives an empty list instead, and the command then reports 0
  // updated.
  if (!port) return std::nullopt;
  std::vector<std::shared_ptr<PortView>> out;
  for (const auto& instance : Instances(e)) {
    if (instance->GetLocalPortID().PortNumber == Cut<std::uint16_t>(*port)) {
      out.push_back(instance);
      // Stops at the first match, so if instances in several domains share the port number, only
      // the first listed is changed. These commands take no domain to tell them apart.
      break;
    }
  }
  return out;
}

// Applies one key:value word to the update; false for a word without ":".
bool ApplyAnnounceWord(const std::string& word, AnnounceMesageUpdate& u) {
  const auto colon = word.find(':');
  if (colon == std::string::npos) return false;
  const std::string key = word.substr(0, colon);
  const std::string rest = word.substr(colon + 1);
  // The value ends at a second colon, if there is one, so clock_class:248:x is read as 248.
  const auto value = Atoi(rest.substr(0, rest.find(':')));
  if (!value) return true;  // passed over without a message
  // Each known key stores its value and sets its bit in ChangeMask, which tells a field given as 0
  // from one not given. Values are cut to the field's width, so clock_class:300 becomes 44. An
  // unknown key with a number sets no bit and is accepted silently.
  if (key == "flag_field") {
    u.FlagField = Cut<std::uint16_t>(*value);
    u.ChangeMask |= AnnounceMesageUpdate::kFlagField;
  } else if (key == "current_utc_offset") {
    u.CurrentUTCOffset = Cut<std::int16_t>(*value);
    u.ChangeMask |= AnnounceMesageUpdate::kCurrentUTCOffset;
  } else if (key == "clock_class") {
    u.ClockQuality.ClockClass = Cut<std::uint8_t>(*value);
    u.ChangeMask |= AnnounceMesageUpdate::kClockClass;
  } else if (key == "clock_accuracy") {
    u.ClockQuality.ClockAccuracy = Cut<std::uint8_t>(*value);
    u.ChangeMask |= AnnounceMesageUpdate::kClockAccuracy;
  } else if (key == "offset_scaled_log_variance") {
    u.ClockQuality.OffsetScaledLogVariance = Cut<std::uint16_t>(*value);
    u.ChangeMask |= AnnounceMesageUpdate::kOffsetScaledLogVariance;
  } else if (key == "steps_removed") {
    u.StepsRemoved = Cut<std::uint16_t>(*value);
    u.ChangeMask |= AnnounceMesageUpdate::kStepsRemoved;
  } else if (key == "time_source") {
    u.TimeSource = Cut<std::uint8_t>(*value);
    u.ChangeMask |= AnnounceMesageUpdate::kTimeSource;
  }
  return true;
}

std::string SetAnnounceUpdate(EngineView& e, const Words& words) {
  if (words.size() < 2) {
    return "set ptp peer announce update [<local_port_id>|all] [flag_field:<uint16> | current_utc_offset:<int16> | "
           "clock_class:<uint8> | clock_accuracy:<uint8> | offset_scaled_log_variance: <uint16> | steps_removed: "
           "<uint16> | time_source:<uint8>]\n\nE.g. \"set ptp peer announce update 5 clock_class:248 "
           "steps_removed:2\"";
  }
  const auto selected = Selected(e, words[0]);
  if (!selected) return "Error not a valid port ID";
  AnnounceMesageUpdate update;
  update.CLIOverride = true;
  for (std::size_t i = 1; i < words.size(); ++i) {
    // The whole line is parsed before an instance is touched, so a word without a colon rejects
    // the command with nothing half applied.
    if (!ApplyAnnounceWord(words[i], update)) return fmt::format("Invalid parameter: {}\n", words[i]);
  }
  int updated = 0;
  std::string error;
  for (const auto& instance : *selected) {
    if (auto st = instance->UpdateAnnounceMessage(update); !st) {
      // Later failures overwrite earlier ones, so the text reported is that of the last instance
      // that refused.
      error = st.error();
    } else {
      ++updated;
    }
  }
  // With "all" an instance that only follows is passed over: the command
  // fails only when no master side took the update.
  if (!error.empty() && updated == 0) return "UPDATE FAILED: Error: " + error;
  return fmt::format("UPDATE OK: Instances updated: {}", updated);
}

std::string SetMonitorOnly(EngineView& e, const Words& words) {
  static const std::string kUsage =
      "set ptp peer monitoronly [<local_port_id>|all] [enable|disable]\n\nE.g. \"set ptp peer monitoronly 5 enable\"";
  if (words.size() < 2) return kUsage;
  const auto selected = Selected(e, words[0]);
  if (!selected) return "Error not a valid port ID";
  // Checked before the loop, so a mistyped word cannot fall through as disable.
  if (words[1] != "enable" && words[1] != "disable") return kUsage;
  const bool monitor_only = words[1] == "enable";
  int updated = 0;
  for (const auto& instance : *selected) {
    // Server-only instances are skipped and not counted, so "all" can report fewer updates than
    // there are instances, and naming one by its port reports 0.
    if (instance->ServerOnly()) continue;
    instance->SetMonitorOnly(monitor_only);
    ++updated;
  }
  return fmt::format("Instances updated: {}", updated);
}

std::string DeleteBy(PeerIdentityCell& cell, const Words& words, bool json) {
  // words[1] exists because the delete commands are registered with a minimum of two words;
  // words[0] is the peer id. The index is passed on at full width, and the cell's own answer is
  // returned.
  const auto index = Atoi(words[1]);
  if (!index) return "Not a number";
  return json ? cell.DeletePeerInfoJSONAssociation(*index) : cell.DeletePeerInfoAssociation(*index);
}

}  // namespace

void RegisterCliCommands(core::CommandRegistry& registry, EngineGetter engine) {
  const Handlers h(engine);
  // Holds the registry by reference, which is fine because it is used only during this call; the
  // stored handlers do not refer to it.
  auto add = [&registry](std::initializer_list<const char*> words, core::ShowFunction handler) {
    registry.RegisterCommand(core::Command{Words(words.begin(), words.end()), std::move(handler)});
  };
  // Adapts functions that take only the engine to the two-argument form NeedsEngine expects; extra
  // words typed after such a command are ignored.
  auto show = [](auto f) { return [f](EngineView& e, const Words&) { return f(e); }; };

  add({"show", "ptp", "sockets"}, h.NeedsEngine(show(ShowSockets)));
  add({"show", "ptp", "peers"}, h.NeedsEngine(show(ShowPeers)));
  add({"show", "ptp", "peer", "subscription"},
      h.ByPortCommand("usage: show ptp peer subscription <localport id> <ptp domain>", "unable to ptp domain: ",
                      [](PortView& p) { return p.GetSubscriptions(); }));
  add({"show", "ptp", "peer", "eos"},
      h.ByPortCommand("usage: show ptp peer eos <localport id> <ptp domain>", "unable to ptp domain: ",
                      [](PortView& p) { return p.GetStdDevResults(); }));
  add({"show", "ptp", "packet", "stats"}, h.NeedsEngine(show(ShowPacketStats)));
  add({"show", "ptp", "peer", "simulator"},
      h.ByPortCommand("usage: show ptp peer simulator <localport id> <ptp domain>", "unable to parse ptp domain: ",
                      [](PortView& p) { return p.GetSimulatorStats(); }));
  add({"show", "ptp", "peer", "timeslots"},
      h.ByPortCommand("usage: show ptp peer timeslots <localport id> <ptp domain>", "unable to parse ptp domain: ",
                      [](PortView& p) { return p.GetTimeslotInformation(); }));
  add({"show", "ptp", "peer", "info", "data"},
      h.ByPeerCommand(1, "usage: show ptp peer info data <peer id>",
                      [](PeerIdentityCell& c, const Words&) { return c.GetPeerInfoData(); }));
  add({"show", "ptp", "peer", "info", "associations"},
      h.ByPeerCommand(1, "usage: show ptp peer info associations <peer id>",
                      [](PeerIdentityCell& c, const Words&) { return c.GetPeerInfoAssociations(); }));
  add({"show", "ptp", "peer", "info", "jsondata"},
      h.ByPeerCommand(1, "usage: show ptp peer info jsondata <peer id>",
                      [](PeerIdentityCell& c, const Words&) { return c.GetPeerInfoJSONData(); }));
  add({"show", "ptp", "peer", "info", "jsonassociations"},
      h.ByPeerCommand(1, "usage: show ptp peer info jsonassociations <peer id>",
                      [](PeerIdentityCell& c, const Words&) { return c.GetPeerInfoJSONAssociations(); }));
  // Built by hand because it answers with an empty string when there is no engine, where
  // NeedsEngine would answer "PTP not enabled".
  add({"show", "ptp", "foreign", "clocks"}, [engine](const Words&, core::Broadcast*) {
    EngineView* e = engine();
    return e ? e->GetPTPForeignClocks() : std::string();
  });
  add({"set", "ptp", "packet", "stats", "enable"}, h.NeedsEngine([](EngineView& e, const Words&) {
        e.GetPacketStats().SetEnabled(true);
        return std::string("ptp packet stats enabled\n");
      }));
  add({"set", "ptp", "packet", "stats", "disable"}, h.NeedsEngine([](EngineView& e, const Words&) {
        e.GetPacketStats().SetEnabled(false);
        return std::string("ptp packet stats disabled\n");
      }));
  add({"set", "ptp", "peer", "simulator"}, h.NeedsEngine(SetSimulator));
  add({"set", "ptp", "peer", "announce", "update"}, h.NeedsEngine(SetAnnounceUpdate));
  add({"set", "ptp", "peer", "monitoronly"}, h.NeedsEngine(SetMonitorOnly));
  // The minimum of two words makes the data mandatory, so leaving it out shows the usage and does
  // not store an empty text. Everything after the peer id is joined, so data may contain spaces
  // without quoting.
  add({"set", "ptp", "peer", "info", "data"},
      h.ByPeerCommand(2, "usage: set ptp peer info data <peer id> <data>",
                      [](PeerIdentityCell& c, const Words& w) { return c.SetPeerInfoData(Join(w, 1)); }));
  add({"set", "ptp", "peer", "info", "jsondata"},
      h.ByPeerCommand(2, "usage: set ptp peer info json_data <peer id> <json>",
                      [](PeerIdentityCell& c, const Words& w) { return c.SetPeerInfoJSONData(Join(w, 1)); }));
  add({"set", "ptp", "peer", "info", "associations", "add"},
      h.ByPeerCommand(2, "usage: set ptp peer info associations add <peer id> <association data>",
                      [](PeerIdentityCell& c, const Words& w) { return c.AddPeerInfoAssociation(Join(w, 1)); }));
  // Add and delete are separate word paths, so each has its own usage text. Delete takes one
  // number and ignores words after it, while add joins all that follows the peer id.
  add({"set", "ptp", "peer", "info", "associations", "delete"},
      h.ByPeerCommand(2, "usage: set ptp peer info associations delete <peer id> <association data id>",
                      [](PeerIdentityCell& c, const Words& w) { return DeleteBy(c, w, false); }));
  add({"set", "ptp", "peer", "info", "jsonassociations", "add"},
      h.ByPeerCommand(2, "usage: set ptp peer info jsonassociations add <peer id> <association data>",
                      [](PeerIdentityCell& c, const Words& w) { return c.AddPeerInfoJSONAssociation(Join(w, 1)); }));
  add({"set", "ptp", "peer", "info", "jsonassociations", "delete"},
      h.ByPeerCommand(2, "usage: set ptp peer info jsonassociations delete <peer id> <association data id>",
                      [](PeerIdentityCell& c, const Words& w) { return DeleteBy(c, w, true); }));
}

}  // namespace velkarin::ptp::commands
