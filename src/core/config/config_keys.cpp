/*
 * Maps the dotted keys of the YAML configuration to members of the Config structs. Each record
 * type has a table of entries, made by Key for a single member and by Nest for a whole sub-record,
 * and each entry carries its own read and write functions. UnpackRecord, RenderRecord and
 * WithDefaults walk a table to read a tree, write one out or build the defaults, so a key added to
 * a table takes part in all three. The tables are built on first use and then shared for the rest
 * of the process. The Knows functions answer from the same tables whether a key is read at all.
 */
#include "core/config/config_keys.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/go_duration.h"
#include "base/go_format.h"
#include "core/config/yaml_values.h"
#include "framework/loader.h"

namespace velkarin::core {

using base::MakeError;
using base::Result;
using base::Status;

namespace {

// Passed as the last argument of Key, so that a secret row in a table can be told at a glance.
constexpr bool kSecret = true;

// A framework section is kept whole and copied with every Config. YAML
// aliases can repeat a subtree many times over, or contain themselves, so a
// section's expanded size and depth are bounded.
constexpr int kMaxSectionDepth = 64;
// Counts every map key, map value and list element visited, plus the section itself: a map holding
// one scalar pair uses three.
constexpr std::size_t kMaxSectionNodes = 100'000;

// Records that may be elements of a list. Their tables supply the defaults, reading and writing of
// each element. A further element type has to be added here, and its list type to TypeName and
// KnowsBelow as well.
template <class T>
inline constexpr bool kIsElementRecord =
    std::is_same_v<T, ClockConfig> || std::is_same_v<T, ExternalDevice> ||
    std::is_same_v<T, TaasCustomerConfig> || std::is_same_v<T, TaasTemplateConfig>;

template <class T>
constexpr std::string_view IntegerName() {
  // The name is worked out from the width and sign, so that aliases of one integer type share one
  // word: a two-byte unsigned member gives "uint16".
  constexpr std::size_t kBits = sizeof(T) * 8;
  if constexpr (std::is_signed_v<T>) {
    return kBits == 8 ? "int8" : kBits == 16 ? "int16" : kBits == 32 ? "int32" : "int64";
  } else {
    return kBits == 8 ? "uint8" : kBits == 16 ? "uint16" : kBits == 32 ? "uint32" : "uint64";
  }
}

// The type word of a member, used in errors and listings.
template <class T>
constexpr std::string_view TypeName() {
  // The flag test has to come before the integral one, because bool is an integral type too and
  // would otherwise be called "uint8". KnowsBelow compares these words literally, so a changed
  // word must be changed there as well. The final static_assert depends on T and so fires only for
  // a member type that has no word.
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, AtomicFlag>) return "flag";
  else if constexpr (std::is_integral_v<T>) return IntegerName<T>();
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, std::string>) return "text";
  else if constexpr (std::is_same_v<T, base::Duration>) return "duration";
  else if constexpr (std::is_same_v<T, FrameworkSection>) return "section";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "list of texts";
  else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return "list of uint8";
  else if constexpr (std::is_same_v<T, std::vector<FrameworkSection>>) return "list of sections";
  else if constexpr (std::is_same_v<T, std::vector<ClockConfig>>) return "list of ClockConfig";
  else if constexpr (std::is_same_v<T, std::vector<ExternalDevice>>) return "list of ExternalDevice";
  else if constexpr (std::is_same_v<T, std::vector<TaasCustomerConfig>>) return "list of TaasCustomerConfig";
  else if constexpr (std::is_same_v<T, std::vector<TaasTemplateConfig>>) return "list of TaasTemplateConfig";
  else static_assert(!std::is_same_v<T, T>, "no type word for this member type");
}

// With an empty prefix the key stands alone, which keeps a leading dot out of the names of
// top-level keys.
std::string Join(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
}

// The value at a dotted key below a map: an undefined node when the key or
// a map on its way is absent or null; an error when something on the way is
// not a map.
Result<YAML::Node> Find(const YAML::Node& map, std::string_view dotted, const std::string& prefix) {
  // A copied Node is a handle to the same data, so no subtree is copied during the walk.
  YAML::Node current = map;
  std::string walked = prefix;
  while (true) {
    const std::size_t dot = dotted.find('.');
    const std::string_view part = dotted.substr(0, dot);
    // The error names the part reached so far and not the full key: for "pps.input.pin" in a clock
    // where pps is a scalar, it names the clock's prefix followed by "pps".
    if (!current.IsMap()) return WrongShape(walked, "a map", current);
    // The map is scanned by the text of its keys, so the lookup adds nothing to the caller's tree.
    // Should a key occur twice, the first one found is taken.
    YAML::Node next(YAML::NodeType::Undefined);
    for (const auto& kv : current) {
      if (kv.first.IsScalar() && kv.first.Scalar() == part) {
        next.reset(kv.second);
        break;
      }
    }
    // A null on the way ends the walk just like an absent key, and the caller skips both. Past
    // this line a dot was found and next holds a value, which the next round checks for being a
    // map.
    if (!next.IsDefined() || next.IsNull() || dot == std::string_view::npos) return next;
    // Rebinding is needed here: a plain assignment would overwrite the map being read with its own
    // child.
    current.reset(next);
    walked = Join(walked, part);
    dotted.remove_prefix(dot + 1);
  }
}

// Puts the value at the dotted key of an output map, making maps on the way.
// yaml-cpp's Node assignment writes through to the node referred to, so the
// walk rebinds with reset().
void SetPath(YAML::Node& map, std::string_view dotted, const YAML::Node& value) {
  // Shares the node of the output map, so what is set through it ends up in the caller's tree.
  YAML::Node current = map;
  std::size_t dot;
  while ((dot = dotted.find('.')) != std::string_view::npos) {
    YAML::Node child = current[std::string(dotted.substr(0, dot))];
    // The assignment attaches the new map to its parent. For "pps.input.index" it makes pps and
    // then input; "pps.input.pin" afterwards finds both and adds to them.
    if (!child.IsMap()) child = YAML::Node(YAML::NodeType::Map);
    current.reset(child);
    dotted.remove_prefix(dot + 1);
  }
  current[std::string(dotted)] = value;
}

// Only a scalar with text is replaced, by a new node. Anything else is handed back as it came.
YAML::Node Masked(const YAML::Node& value) {
  if (value.IsScalar() && !value.Scalar().empty()) return YAML::Node(std::string(kSecretMask));
  return value;
}

// Walks the section as it would look fully expanded, so an aliased subtree counts each time it is
// reached. The budget is shared by reference across the whole walk and the first overrun ends it,
// which limits the work done even on a small file that expands enormously. The section itself has
// depth 0, so values down to depth 64 pass, and an alias that contains itself is stopped at depth
// 65 at the latest.
bool SectionWithinBounds(const YAML::Node& node, int depth, std::size_t& budget) {
  if (depth > kMaxSectionDepth || budget == 0) return false;
  --budget;
  if (node.IsMap()) {
    for (const auto& kv : node) {
      if (!SectionWithinBounds(kv.first, depth + 1, budget)) return false;
      if (!SectionWithinBounds(kv.second, depth + 1, budget)) return false;
    }
  } else if (node.IsSequence()) {
    for (const auto& element : node) {
      if (!SectionWithinBounds(element, depth + 1, budget)) return false;
    }
  }
  return true;
}

// Reading a value into a member, one overload per member type.

template <class R>
Status UnpackRecord(const YAML::Node& node, const std::string& prefix, R& into);
// Declared ahead because the two sides call each other: a list element is converted by the record
// functions, and these reach the conversions through the table entries.
template <class R>
YAML::Node RenderRecord(const R& from, bool mask);
template <class R>
R WithDefaults();

// As in the other scalar overloads, the member is written only after the read has succeeded, so a
// bad value leaves it as it was.
Status Convert(const YAML::Node& v, const std::string& key, bool& out) {
  auto read = ReadFlag(v, key);
  if (!read) return MakeError(read.error());
  out = read.value();
  return {};
}

// Reads into a plain bool first, so the shared flag is stored once, and only with a valid value.
Status Convert(const YAML::Node& v, const std::string& key, AtomicFlag& out) {
  bool flag = false;
  auto st = Convert(v, key, flag);
  if (st) out.store(flag);
  return st;
}

// bool also satisfies std::integral, but the non-template overload above is preferred for it. The
// type name is passed along for the error text, and T is what decides the range.
template <std::integral T>
Status Convert(const YAML::Node& v, const std::string& key, T& out) {
  auto read = ReadInteger<T>(v, key, IntegerName<T>());
  if (!read) return MakeError(read.error());
  out = read.value();
  return {};
}

Status Convert(const YAML::Node& v, const std::string& key, double& out) {
  auto read = ReadFloat(v, key, "float64", std::numeric_limits<double>::max());
  if (!read) return MakeError(read.error());
  out = read.value();
  return {};
}

Status Convert(const YAML::Node& v, const std::string& key, float& out) {
  auto read = ReadFloat(v, key, "float32", std::numeric_limits<float>::max());
  if (!read) return MakeError(read.error());
  // A double beyond the range of float cannot be converted with a defined result, hence the limit
  // passed to ReadFloat above.
  out = static_cast<float>(read.value());
  return {};
}

Status Convert(const YAML::Node& v, const std::string& key, std::string& out) {
  auto read = ReadText(v, key);
  if (!read) return MakeError(read.error());
  out = std::move(read.value());
  return {};
}

// The duration parser knows nothing of keys, so its error gets the key put in front here, while an
// error from ReadText is passed on unchanged.
Status Convert(const YAML::Node& v, const std::string& key, base::Duration& out) {
  auto text = ReadText(v, key);
  if (!text) return MakeError(text.error());
  auto read = base::ParseDuration(text.value());
  if (!read) return MakeError(fmt::format("{}: {}", key, read.error()));
  out = read.value();
  return {};
}

Status Convert(const YAML::Node& v, const std::string& key, FrameworkSection& out) {
  std::size_t budget = kMaxSectionNodes;
  // The check comes before the section object is made, so an oversized tree is refused before
  // anything is built from it. Each call starts a fresh budget, so in a list of sections the limit
  // applies to each element and not to their sum.
  if (!SectionWithinBounds(v, 0, budget)) {
    return MakeError(fmt::format("{}: section is too large or too deeply nested", key));
  }
  out = FrameworkSection(v);
  return {};
}

// The key of the element becomes the prefix of its members, which is how an error comes to name
// "clock_sync.primary_clocks.0.ip".
template <class R>
  requires kIsElementRecord<R>
Status Convert(const YAML::Node& v, const std::string& key, R& out) {
  return UnpackRecord(v, key, out);
}

// An element record starts from the defaults in its own table, so keys left out of a list element
// get the same treatment as keys left out of the file. Other elements start zero or empty.
template <class T>
T DefaultElement() {
  if constexpr (kIsElementRecord<T>) {
    return WithDefaults<T>();
  } else {
    return T{};
  }
}

// A list in the file replaces the whole list; a null element is a default one.
template <class T>
Status Convert(const YAML::Node& v, const std::string& key, std::vector<T>& out) {
  // Element conversions are looked up among the overloads declared above this template, because
  // argument-dependent lookup does not search this unnamed namespace. An overload for a new
  // element type therefore has to be placed before it.
  if (!v.IsSequence()) return WrongShape(key, "a list", v);
  std::vector<T> list;
  list.reserve(v.size());
  for (const auto& element : v) {
    T item = DefaultElement<T>();
    if (element.IsDefined() && !element.IsNull()) {
      // The list's size so far is the index of the current element, since null elements are
      // appended too. With two elements done, a bad third one is reported under index 2.
      auto st = Convert(element, fmt::format("{}.{}", key, list.size()), item);
      if (!st) return st;
    }
    list.push_back(std::move(item));
  }
  // The member is replaced only once every element has converted, so a failure halfway keeps the
  // old list whole.
  out = std::move(list);
  return {};
}

// Writing a member out as YAML, one overload per member type.

YAML::Node Render(const bool& v, bool) { return YAML::Node(base::FormatBool(v)); }
YAML::Node Render(const AtomicFlag& v, bool) { return YAML::Node(base::FormatBool(v.load())); }
// The branch keeps the sign while widening to 64 bits, so -3 is written as "-3" and an unsigned
// 65535 as "65535".
template <std::integral T>
YAML::Node Render(const T& v, bool) {
  if constexpr (std::is_signed_v<T>) {
    return YAML::Node(fmt::format("{}", static_cast<std::int64_t>(v)));
  } else {
    return YAML::Node(fmt::format("{}", static_cast<std::uint64_t>(v)));
  }
}
YAML::Node Render(const double& v, bool) { return YAML::Node(base::FormatFloat64V(v)); }
YAML::Node Render(const float& v, bool) { return YAML::Node(base::FormatFloat32V(v)); }
YAML::Node Render(const std::string& v, bool) { return YAML::Node(v); }
YAML::Node Render(const base::Duration& v, bool) { return YAML::Node(base::FormatDuration(v)); }
// A deep copy is required: nodes share their data, and ConfigToYaml later overwrites values in the
// rendered tree. Without the copy, the mask would be written into the live configuration.
YAML::Node Render(const FrameworkSection& v, bool) { return YAML::Clone(v.tree()); }

// Passes the mask on, since secrets inside an element are known only to the element's own table.
template <class R>
  requires kIsElementRecord<R>
YAML::Node Render(const R& v, bool mask) {
  return RenderRecord(v, mask);
}

template <class T>
YAML::Node Render(const std::vector<T>& v, bool mask) {
  YAML::Node list(YAML::NodeType::Sequence);
  for (const auto& element : v) list.push_back(Render(element, mask));
  return list;
}

// Goes through the table and looks up each key in the node, so a key the table lacks is never
// visited. Entries are handled in table order: with several bad values the error is for the first
// in the table, and the members before it have already been set.
template <class R>
Status UnpackRecord(const YAML::Node& node, const std::string& prefix, R& into) {
  if (!node.IsMap()) return WrongShape(prefix, "a map", node);
  for (const auto& spec : KeysOf<R>()) {
    auto found = Find(node, spec.key, prefix);
    if (!found) return MakeError(found.error());
    const YAML::Node& value = found.value();
    // IsDefined has to be asked first, because yaml-cpp can throw when the type of an invalid node
    // is queried. Skipping here is also what lets the unpack functions rely on getting a real
    // value.
    if (!value.IsDefined() || value.IsNull()) continue;
    auto st = spec.unpack(value, Join(prefix, spec.key), into);
    if (!st) return st;
  }
  return {};
}

template <class R>
YAML::Node RenderRecord(const R& from, bool mask) {
  YAML::Node out(YAML::NodeType::Map);
  for (const auto& spec : KeysOf<R>()) {
    // An entry's render function does not look at its secret flag, so the flag is applied here.
    // The mask is still passed in, for a list whose elements hold secrets although the list's own
    // entry is not one.
    const YAML::Node value = mask && spec.secret ? Masked(spec.render(from, mask)) : spec.render(from, mask);
    SetPath(out, spec.key, value);
  }
  return out;
}

// Default texts go through the same unpack functions as values from a file, so they obey the same
// types and ranges. The table of an outer record already holds the defaults of everything nested
// in it, so one pass fills the whole record.
template <class R>
R WithDefaults() {
  R record{};
  for (const auto& spec : KeysOf<R>()) {
    // Loading an empty text would give a null node, which unpack functions do not take. The member
    // keeps the value it got from the braces above.
    if (spec.default_text.empty()) continue;
    auto st = spec.unpack(YAML::Load(std::string(spec.default_text)), spec.key, record);
    // A default that does not convert is a mistake in the table itself and no input can mend it,
    // so the process stops the first time the record is built.
    if (!st) {
      std::fprintf(stderr, "invalid built-in default: %s\n", st.error().c_str());
      std::abort();
    }
  }
  return record;
}

// Building the tables.

template <class P>
struct MemberOf;
// Takes the class out of a member pointer's type. The general template has no body, so anything
// but a member pointer fails to compile.
template <class C, class M>
struct MemberOf<M C::*> {
  using Record = C;
};
// The first pointer of a path decides which record the path starts from; the later ones belong to
// the types met along the way.
template <auto First, auto... Rest>
struct PathOf {
  using Record = typename MemberOf<decltype(First)>::Record;
};

// The member at the end of a path of member pointers.
template <auto... Path, class R>
constexpr auto& Leaf(R& record) {
  // Folds from the left, so Leaf<&ClockConfig::pps, &ClockPPS::input>(c) is (c.pps).input. The
  // result is const when the record is, which lets reading and rendering share this function.
  return (record .* ... .* Path);
}

template <auto... Path>
using RecordOf = typename PathOf<Path...>::Record;

// References and const are stripped because TypeName and KeysOf are matched on the bare member
// type.
template <auto... Path>
using LeafOf = std::remove_cvref_t<decltype(Leaf<Path...>(std::declval<RecordOf<Path...>&>()))>;

// One key: the member at the path, under the dotted key.
template <auto... Path>
KeyTable<RecordOf<Path...>> Key(std::string_view key, std::string_view default_text = {}, bool secret = false) {
  using R = RecordOf<Path...>;
  KeySpec<R> spec;
  spec.key = std::string(key);
  spec.type = TypeName<LeafOf<Path...>>();
  // Only a view is kept, and the table is never freed, so the text must live as long as the
  // process. String literals do.
  spec.default_text = default_text;
  spec.secret = secret;
  // The path is part of the lambda's type, so it captures nothing, and the overload of Convert is
  // picked at compile time from the member's type.
  spec.unpack = [](const YAML::Node& v, const std::string& k, R& r) { return Convert(v, k, Leaf<Path...>(r)); };
  spec.render = [](const R& r, bool mask) { return Render(Leaf<Path...>(r), mask); };
  // Returns a table of one entry, so that Key and Nest can be mixed freely in the list given to
  // Table.
  return {std::move(spec)};
}

// Every key of the record at the path, under the dotted prefix.
template <auto... Path>
KeyTable<RecordOf<Path...>> Nest(std::string_view prefix) {
  using R = RecordOf<Path...>;
  KeyTable<R> out;
  // Asking for the inner table builds it if need be, so the first use of an outer table builds
  // those nested in it too.
  for (const auto& inner : KeysOf<LeafOf<Path...>>()) {
    KeySpec<R> spec;
    // Every level of nesting adds its prefix. The key "algo" of the steering record becomes
    // "steering.algo", then "advanced.steering.algo", and in Config's table
    // "clock_sync.advanced.steering.algo".
    spec.key = fmt::format("{}.{}", prefix, inner.key);
    spec.type = inner.type;
    spec.default_text = inner.default_text;
    spec.secret = inner.secret;
    // The inner function is captured by copy and only the record is narrowed to the nested member.
    // The key passes through unchanged, because the caller has already made it the full one.
    spec.unpack = [f = inner.unpack](const YAML::Node& v, const std::string& k, R& r) {
      return f(v, k, Leaf<Path...>(r));
    };
    spec.render = [g = inner.render](const R& r, bool mask) { return g(Leaf<Path...>(r), mask); };
    out.push_back(std::move(spec));
  }
  return out;
}

// The table made of the pieces, kept for the life of the process.
template <class R>
const KeyTable<R>& Table(std::initializer_list<KeyTable<R>> pieces) {
  // Never deleted on purpose, so references to the table stay valid even while static objects are
  // being destroyed at exit.
  auto* table = new KeyTable<R>();
  for (const auto& piece : pieces) table->insert(table->end(), piece.begin(), piece.end());
  return *table;
}

}  // namespace

// The element records.

template <>
const KeyTable<PPSPin>& KeysOf<PPSPin>() {
  using P = PPSPin;
  // The static reference is initialised once, on the first call and safely across threads; later
  // calls return the same table. The other tables work the same way.
  static const auto& table = Table<P>({
      Key<&P::interface>("interface"),
      Key<&P::index>("index"),
      Key<&P::pin>("pin"),
      Key<&P::cable_delay>("cable_delay"),
      Key<&P::edge_mode>("edge_mode"),
      Key<&P::channel>("channel"),
  });
  return table;
}

template <>
const KeyTable<ClockConfig>& KeysOf<ClockConfig>() {
  using C = ClockConfig;
  // One table serves every kind of clock. "pin" and "pps.input.pin" are separate keys here, the
  // second coming from the PPSPin table. No entry has a default text, so a new list element starts
  // from zero values.
  static const auto& table = Table<C>({
      Key<&C::protocol>("protocol"),
      Key<&C::use_layer2>("use_layer2"),
      Key<&C::domain>("domain"),
      Key<&C::ip>("ip"),
      Key<&C::serve_unicast>("serve_unicast"),
      Key<&C::max_unicast_subscribers>("max_unicast_subscribers"),
      Key<&C::serve_multicast>("serve_multicast"),
      Key<&C::server_only>("server_only"),
      Key<&C::announce_interval>("announce_interval"),
      Key<&C::sync_interval>("sync_interval"),
      Key<&C::delayrequest_interval>("delayrequest_interval"),
      Key<&C::unicast_master_table>("unicast_master_table"),
      Key<&C::profile>("profile"),
      Key<&C::pollinterval>("pollinterval"),
      Key<&C::interface>("interface"),
      Key<&C::device>("device"),
      Key<&C::index>("index"),
      Key<&C::pin>("pin"),
      Key<&C::cable_delay>("cable_delay"),
      Key<&C::edge_mode>("edge_mode"),
      Key<&C::channel>("channel"),
      Key<&C::baud>("baud"),
      Key<&C::priority1>("priority1"),
      Key<&C::priority2>("priority2"),
      Key<&C::delay_strategy>("delay_strategy"),
      Key<&C::hybrid_e2e>("hybrid_e2e"),
      Key<&C::monitor_only>("monitor_only"),
      Key<&C::logsource>("logsource"),
      Key<&C::asymmetry_compensation>("asymmetry_compensation"),
      Key<&C::max_packets_per_second>("max_packets_per_second"),
      Key<&C::offset>("offset"),
      Key<&C::peer_id>("peer_id"),
      Key<&C::linked_device>("linked_device"),
      Key<&C::ocp_device>("ocp_device"),
      Key<&C::card_config>("card_config"),
      Key<&C::atomic>("atomic"),
      Key<&C::disable>("disable"),
      Key<&C::serve_sptp>("serve_sptp"),
      Key<&C::group>("group"),
      Key<&C::active_on_group>("active_on_group"),
      Key<&C::active_on_threshold>("active_on_threshold"),
      Key<&C::active_on_min_sources>("active_on_min_sources"),
      Nest<&C::pps, &ClockPPS::input>("pps.input"),
      Nest<&C::pps, &ClockPPS::output>("pps.output"),
      Key<&C::disable_ced_after>("disable_ced_after"),
  });
  return table;
}

template <>
const KeyTable<ExternalDevice>& KeysOf<ExternalDevice>() {
  using E = ExternalDevice;
  // The secret flags here take effect element by element: the list key in the outer table is not
  // secret, but RenderRecord runs on each device with the mask on.
  static const auto& table = Table<E>({
      Key<&E::vendor>("vendor"),
      Key<&E::host>("host"),
      Key<&E::port>("port"),
      Key<&E::transport>("transport"),
      Key<&E::username>("username"),
      Key<&E::password>("password", "", kSecret),
      Key<&E::enable_password>("enable_password", "", kSecret),
      Key<&E::device>("device"),
      Key<&E::baud>("baud"),
      Key<&E::interface>("interface"),
  });
  return table;
}

template <>
const KeyTable<AlgoCoefficients>& KeysOf<AlgoCoefficients>() {
  using A = AlgoCoefficients;
  // Steering nests this table for both master and slave, so a coefficient left out of the file is
  // -1 and not 0.
  static const auto& table = Table<A>({
      Key<&A::p_coefficient>("p_coefficient", "-1"),
      Key<&A::i_coefficient>("i_coefficient", "-1"),
      Key<&A::d_coefficient>("d_coefficient", "-1"),
      Key<&A::denominator>("denominator", "-1"),
  });
  return table;
}

template <>
const KeyTable<TaasCustomerConfig>& KeysOf<TaasCustomerConfig>() {
  using T = TaasCustomerConfig;
  static const auto& table = Table<T>({
      Key<&T::name>("name"),
      Key<&T::interface>("interface"),
      Key<&T::vlan>("vlan"),
      Key<&T::ips>("ips"),
      Key<&T::routes>("routes"),
      Key<&T::sources>("sources"),
  });
  return table;
}

template <>
const KeyTable<TaasTemplateConfig>& KeysOf<TaasTemplateConfig>() {
  using T = TaasTemplateConfig;
  static const auto& table = Table<T>({
      Key<&T::name>("name"),
      Nest<&T::source>("source"),
  });
  return table;
}

// The sections of the file, from the innermost out.

template <>
const KeyTable<SteeringConfig>& KeysOf<SteeringConfig>() {
  using S = SteeringConfig;
  // The section records are not declared in the header, so each specialisation must stand above
  // the table that nests it. Moving one below its first use would not compile.
  static const auto& table = Table<S>({
      Key<&S::algo>("algo", "sigma"),
      Nest<&S::master>("master"),
      Nest<&S::slave>("slave"),
      Key<&S::algo_logging>("algo_logging"),
      Key<&S::outlier_filter_enabled>("outlier_filter_enabled", "true"),
      Key<&S::outlier_filter_type>("outlier_filter_type", "strict"),
      Key<&S::outlier_filter_disabled_peer_ids>("outlier_filter_disabled_peer_ids"),
      Key<&S::outlier_filter_length>("outlier_filter_length", "150"),
      Key<&S::servo_offset_arrival_driven>("servo_offset_arrival_driven", "true"),
  });
  return table;
}

template <>
const KeyTable<LinuxSpecificConfig>& KeysOf<LinuxSpecificConfig>() {
  using L = LinuxSpecificConfig;
  // A flag that should start out true needs its default written here, since an entry without a
  // text starts false.
  static const auto& table = Table<L>({
      Key<&L::hardware_timestamping>("hardware_timestamping", "true"),
      Key<&L::external_software_timestamping>("external_software_timestamping", "true"),
      Key<&L::sync_nic_slaves>("sync_nic_slaves"),
      Key<&L::disable_adjustment>("disable_adjustment"),
      Key<&L::phc_offset_strategy>("phc_offset_strategy"),
      Key<&L::phc_local_pref>("phc_local_pref"),
      Key<&L::phc_smoothing_strategy>("phc_smoothing_strategy"),
      Key<&L::phc_lp_filter_enabled>("phc_lp_filter_enabled"),
      Key<&L::phc_ng_filter_enabled>("phc_ng_filter_enabled"),
      Key<&L::phc_samples>("phc_samples"),
      Key<&L::phc_one_step>("phc_one_step"),
      Key<&L::tai_offset>("tai_offset", "auto"),
      Key<&L::phc_offsets>("phc_offsets"),
      Key<&L::pps_config>("pps_config"),
  });
  return table;
}

template <>
const KeyTable<PtpTuningConfig>& KeysOf<PtpTuningConfig>() {
  using P = PtpTuningConfig;
  using Q = ClockQualityConfig;
  // Some keys differ from their members: "auto" and "class" are reserved words in C++, so they are
  // read into automatic and clock_class.
  static const auto& table = Table<P>({
      Key<&P::enable_ptp_global_sockets>("enable_ptp_global_sockets"),
      Key<&P::relax_delay_requests>("relax_delay_requests"),
      Key<&P::auto_discover_enabled>("auto_discover_enabled"),
      Key<&P::multicast_ttl>("multicast_ttl", "1"),
      Key<&P::dscp, &DscpConfig::general>("dscp.general"),
      Key<&P::dscp, &DscpConfig::event>("dscp.event"),
      Key<&P::transactions_per_second>("transactions_per_second", "1"),
      Key<&P::multicast_interface>("multicast_interface"),
      Key<&P::synchronise_tx>("synchronise_tx"),
      Key<&P::ptp_standard>("ptp_standard", "1588-2008"),
      Key<&P::clock_quality, &Q::automatic>("clock_quality.auto", "true"),
      Key<&P::clock_quality, &Q::clock_class>("clock_quality.class", "248"),
      Key<&P::clock_quality, &Q::accuracy>("clock_quality.accuracy", "35"),
      Key<&P::clock_quality, &Q::variance>("clock_quality.variance", "65535"),
      Key<&P::clock_quality, &Q::timesource>("clock_quality.timesource", "160"),
      Key<&P::clock_quality, &Q::traceable>("clock_quality.traceable"),
  });
  return table;
}

template <>
const KeyTable<CliConfig>& KeysOf<CliConfig>() {
  using C = CliConfig;
  // The secret flag is copied by every Nest on the way up, so the password is still masked as
  // "clock_sync.advanced.cli.password" in Config's table.
  static const auto& table = Table<C>({
      Key<&C::enable>("enable"),
      Key<&C::bind_port>("bind_port", "65129"),
      Key<&C::bind_host>("bind_host", "127.0.0.1"),
      Key<&C::server_key>("server_key"),
      Key<&C::authorised_keys>("authorised_keys"),
      Key<&C::username>("username"),
      Key<&C::password>("password", "", kSecret),
  });
  return table;
}

template <>
const KeyTable<HttpConfig>& KeysOf<HttpConfig>() {
  using H = HttpConfig;
  static const auto& table = Table<H>({
      Key<&H::enable>("enable"),
      Key<&H::bind_port>("bind_port", "8088"),
      Key<&H::bind_host>("bind_host", "127.0.0.1"),
      Key<&H::cli_show_enable>("cli_show_enable"),
  });
  return table;
}

template <>
const KeyTable<LoggingConfig>& KeysOf<LoggingConfig>() {
  using L = LoggingConfig;
  // The member is called std_out because stdout may be a macro from <cstdio>; the key in the file
  // is still "stdout". UnpackConfig puts a further condition on buffer_size.
  static const auto& table = Table<L>({
      Key<&L::std_out, &StdoutLogConfig::enable>("stdout.enable", "true"),
      Key<&L::buffer_size>("buffer_size", "10000"),
      Key<&L::syslog, &SyslogConfig::enable>("syslog.enable"),
      Key<&L::syslog, &SyslogConfig::host>("syslog.host"),
      Key<&L::syslog, &SyslogConfig::port>("syslog.port", "514"),
      Key<&L::pruning, &PruningConfig::factor>("pruning.factor", "1"),
      Key<&L::pruning, &PruningConfig::log_monitor_only_sources>("pruning.log_monitor_only_sources", "true"),
  });
  return table;
}

template <>
const KeyTable<AdvancedConfig>& KeysOf<AdvancedConfig>() {
  using A = AdvancedConfig;
  using X = ExtendedStepLimitsConfig;
  using E = ExtendedStepLimits;
  // Forward and backward share one struct type and are told apart only by the path, so the key
  // text and the path of each row have to agree. Each boundary defaults to 500ms, while the limits
  // start at zero.
  static const auto& table = Table<A>({
      Nest<&A::steering>("steering"),
      Key<&A::interference_monitor, &InterferenceMonitorConfig::backoff_timer>("interference_monitor.backoff_timer",
                                                                                "5m"),
      Key<&A::extended_step_limits, &X::forward, &E::boundary>("extended_step_limits.forward.boundary", "500ms"),
      Key<&A::extended_step_limits, &X::forward, &E::limit>("extended_step_limits.forward.limit"),
      Key<&A::extended_step_limits, &X::backward, &E::boundary>("extended_step_limits.backward.boundary", "500ms"),
      Key<&A::extended_step_limits, &X::backward, &E::limit>("extended_step_limits.backward.limit"),
      Key<&A::windows_specific, &WindowsSpecificConfig::disable_os_relax>("windows_specific.disable_os_relax",
                                                                          "true"),
      Nest<&A::linux_specific>("linux_specific"),
      Nest<&A::ptp_tuning>("ptp_tuning"),
      Key<&A::stepandexit_enable>("stepandexit_enable"),
      Key<&A::stepandexit_timeout>("stepandexit_timeout", "2m"),
      Key<&A::synchronise_rtc, &SynchroniseRtcConfig::enable>("synchronise_rtc.enable", "true"),
      Key<&A::synchronise_rtc, &SynchroniseRtcConfig::clock_interval>("synchronise_rtc.clock_interval", "11m"),
      Nest<&A::cli>("cli"),
      Nest<&A::http>("http"),
      Nest<&A::logging>("logging"),
  });
  return table;
}

template <>
const KeyTable<TessarinConfig>& KeysOf<TessarinConfig>() {
  using T = TessarinConfig;
  using D = TessarinDiscoveryConfig;
  using V = TessarinAdvancedConfig;
  // The default of domains is a YAML list. A list in the file replaces it: with "[5]" the result
  // is 5 alone, not 115 and 5.
  static const auto& table = Table<T>({
      Key<&T::enable>("enable"),
      Key<&T::keypath>("keypath"),
      Key<&T::discovery, &D::mdns>("discovery.mdns", "true"),
      Key<&T::discovery, &D::dht>("discovery.dht"),
      Key<&T::discovery, &D::dht_seed_list>("discovery.dht_seed_list"),
      Key<&T::discovery, &D::desired_connectedness>("discovery.desired_connectedness"),
      Key<&T::discovery, &D::peer_timeout>("discovery.peer_timeout"),
      Key<&T::domains>("domains", "[115]"),
      Key<&T::interface>("interface"),
      Key<&T::seats_to_offer>("seats_to_offer", "4"),
      Key<&T::seats_to_fill>("seats_to_fill", "3"),
      Key<&T::concurrent_sources>("concurrent_sources", "1"),
      Key<&T::capabilities>("capabilities"),
      Key<&T::debug>("debug"),
      Key<&T::active_sync_interval>("active_sync_interval", "-3"),
      Key<&T::active_delayrequest_interval>("active_delayrequest_interval", "-3"),
      Key<&T::monitor_sync_interval>("monitor_sync_interval"),
      Key<&T::monitor_delayrequest_interval>("monitor_delayrequest_interval"),
      Key<&T::preference_score>("preference_score"),
      Key<&T::reservations>("reservations"),
      Key<&T::advanced, &V::is_better_factor>("advanced.is_better_factor", "1.4"),
      Key<&T::advanced, &V::eos_weight>("advanced.eos_weight", "1"),
      Key<&T::advanced, &V::base_hop_cost>("advanced.base_hop_cost"),
      Key<&T::advanced, &V::swts_cost>("advanced.swts_cost"),
      Key<&T::advanced, &V::hwts_cost>("advanced.hwts_cost"),
      Key<&T::advanced, &V::asymmetry_compensation>("advanced.asymmetry_compensation"),
      Key<&T::advanced, &V::latency_analysis_enable>("advanced.latency_analysis_enable"),
  });
  return table;
}

template <>
const KeyTable<ClockSyncConfig>& KeysOf<ClockSyncConfig>() {
  using C = ClockSyncConfig;
  using T = TaasConfig;
  using B = TrustBridgeConfig;
  // A list is a single key here. The keys of its elements live in the element's own table, and
  // KnowsBelow follows them there.
  static const auto& table = Table<C>({
      Key<&C::adjust_clock>("adjust_clock"),
      Key<&C::adjust_clock_delay>("adjust_clock_delay"),
      Key<&C::step_limit>("step_limit"),
      Key<&C::primary_clocks>("primary_clocks"),
      Key<&C::secondary_clocks>("secondary_clocks"),
      Key<&C::external_devices>("external_devices"),
      Nest<&C::advanced>("advanced"),
      Nest<&C::tessarin>("tessarin"),
      Key<&C::taas, &T::enable>("taas.enable"),
      Key<&C::taas, &T::clients>("taas.clients"),
      Key<&C::taas, &T::templates>("taas.templates"),
      Key<&C::trust_bridge, &B::osnma_enabled>("trust_bridge.osnma_enabled"),
      Key<&C::trust_bridge, &B::proxy_url>("trust_bridge.proxy_url"),
      Key<&C::trust_bridge, &B::retry_attempts>("trust_bridge.retry_attempts", "3"),
  });
  return table;
}

template <>
const KeyTable<Config>& KeysOf<Config>() {
  using C = Config;
  // Both "config." rows end up in the same output map, although other keys stand between them,
  // because SetPath finds the map made by the first.
  static const auto& table = Table<C>({
      Key<&C::config, &ConfigFileSection::peerids>("config.peerids"),
      Nest<&C::clock_sync>("clock_sync"),
      Key<&C::modules>("modules"),
      Key<&C::config, &ConfigFileSection::modules>("config.modules"),
      Key<&C::max_start_delay>("max_start_delay", "10s"),
      Key<&C::autodiscover>("autodiscover"),
  });
  return table;
}

const Config& DefaultConfig() {
  // Built on first use and never destroyed. UnpackConfig leaves absent keys untouched, so a Config
  // that should have these defaults must start as a copy of this one.
  static const Config* defaults = new Config(WithDefaults<Config>());
  return *defaults;
}

namespace {

// An empty part is no index, and neither is one with a sign. The number is not compared with the
// length of any list.
bool IsIndex(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The rest of a dotted key after "<index>.", or empty when it does not
// start with an index; a bare index gives "" with found set.
std::optional<std::string_view> AfterIndex(std::string_view rest) {
  // "0.ip" gives "ip", "0" gives an empty rest, and "x.ip" gives no value at all. Callers have to
  // keep the last two apart.
  const std::size_t dot = rest.find('.');
  if (!IsIndex(rest.substr(0, dot))) return std::nullopt;
  return dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
}

// Declared ahead because Knows and KnowsBelow call each other, once for each list the key passes
// through.
template <class R>
bool Knows(const KeyTable<R>& table, std::string_view dotted);

// Whether `rest`, below a key of that type, is something the key reads.
bool KnowsBelow(std::string_view type, std::string_view rest) {
  if (type == "section") return true;
  auto element = AfterIndex(rest);
  // Below anything but a section, the next part has to be an index.
  if (!element) return false;
  if (type == "list of texts" || type == "list of uint8") return element->empty();
  // Settles two cases at once: anything may follow the index in a list of sections, and a bare
  // index is enough for any other list. A scalar type with an index after it gets false here.
  if (type == "list of sections" || element->empty()) return type.starts_with("list of ");
  if (type == "list of ClockConfig") return Knows(KeysOf<ClockConfig>(), *element);
  if (type == "list of ExternalDevice") return Knows(KeysOf<ExternalDevice>(), *element);
  if (type == "list of TaasCustomerConfig") return Knows(KeysOf<TaasCustomerConfig>(), *element);
  if (type == "list of TaasTemplateConfig") return Knows(KeysOf<TaasTemplateConfig>(), *element);
  return false;
}

// Tries the key as an exact match, as a section above an entry, and as something below an entry.
// Looking for a dot right after the shared part keeps "modulesx" from matching "modules". For
// "clock_sync.primary_clocks.0.ip", the entry "clock_sync.primary_clocks" matches and leaves
// "0.ip", whose "ip" is then looked up in ClockConfig's table.
template <class R>
bool Knows(const KeyTable<R>& table, std::string_view dotted) {
  for (const auto& spec : table) {
    const std::string_view key = spec.key;
    if (dotted == key) return true;
    // A section on the way to this key.
    if (key.size() > dotted.size() && key.starts_with(dotted) && key[dotted.size()] == '.') return true;
    if (dotted.size() > key.size() && dotted.starts_with(key) && dotted[key.size()] == '.' &&
        KnowsBelow(spec.type, dotted.substr(key.size() + 1))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool KnowsConfigKey(std::string_view dotted) { return Knows(ConfigKeys(), dotted); }

Status UnpackConfig(const YAML::Node& root, Config& into) {
  if (root.IsDefined() && !root.IsNull()) {
    // Checked here because UnpackRecord would report the problem under the root's key, which is
    // empty.
    if (!root.IsMap()) return MakeError(fmt::format("the configuration must be a map of keys, found {}", DescribeNode(root)));
    auto st = UnpackRecord(root, "", into);
    if (!st) return st;
  }
  // The event queue is made with this capacity; 0 makes it a rendezvous.
  const std::int64_t buffer_size = into.clock_sync.advanced.logging.buffer_size;
  // Runs on the final value, whether it came from the file or was already in the record, and so
  // also for an empty document. 0 passes and -1 is an error.
  if (buffer_size < 0) {
    return MakeError(fmt::format("clock_sync.advanced.logging.buffer_size: value {} must not be negative", buffer_size));
  }
  return {};
}

YAML::Node ConfigToYaml(const Config& config, const std::set<std::string>& extra_secrets) {
  YAML::Node out = RenderRecord(config, true);
  for (const auto& key : extra_secrets) {
    // The keys are looked up in the rendered tree and not in the configuration, so list indexes
    // refer to the output.
    YAML::Node value = framework::Lookup(out, key);
    // Assigning to a Node writes into the data it refers to, so the mask lands in the output
    // through this local handle; reset() would only rebind the handle. A key that leads to no
    // value, or to a map or a list, changes nothing.
    if (value.IsDefined() && value.IsScalar()) value = Masked(value);
  }
  return out;
}

}  // namespace velkarin::core
