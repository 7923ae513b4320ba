// Any bytes as the peer identities file: either refused with an error text,
// or read into identities whose file reads back as the same identities. The same bytes as an identity's JSON values
// and texts go into a time-source event that must encode without throwing.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/events/recording_sink.h"
#include "core/events/time_source_log_entry.h"
#include "core/identities/identities_file.h"
#include "fuzz_input.h"

namespace {

using velkarin::core::DecodePeerIdentities;
using velkarin::core::EncodePeerIdentities;

void CheckFile(std::string_view bytes) {
  const auto decoded = DecodePeerIdentities(bytes);
  if (!decoded.ok()) {
    if (decoded.error().empty()) std::abort();
    return;
  }
  const auto text = EncodePeerIdentities(decoded.value());
  if (!text.ok()) std::abort();  // decoded values are always writable
  const auto again = DecodePeerIdentities(text.value());
  if (!again.ok() || again.value() != decoded.value()) std::abort();
  // Written once, a file is a fixed point: saving it again changes nothing
  // (the first write may still normalise, as -0 to 0).
  const auto second = EncodePeerIdentities(again.value());
  const auto reread = DecodePeerIdentities(second.value());
  if (!reread.ok() || EncodePeerIdentities(reread.value()).value() != second.value()) std::abort();
}

void CheckEvent(std::string_view bytes) {
  velkarin::core::Identity identity;
  identity.ID = std::string(bytes);
  identity.Associations = {std::string(bytes)};
  identity.DataJSON = nlohmann::json::parse(bytes, nullptr, false);
  if (identity.DataJSON.is_discarded()) identity.DataJSON = std::string(bytes);
  identity.AssociationsJSON = {identity.DataJSON};
  velkarin::core::TimeSourceLogEntry entry;
  entry.Source = std::string(bytes);
  entry.Protocol = "ptp";
  entry.Identity = identity;
  velkarin::core::RecordingEventSink sink;
  entry.Log(sink);
  for (const auto& event : sink.Events()) {
    (void)event.fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  (void)entry.StatusJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

VELKARIN_FUZZ_TARGET(peer_identities) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckFile(bytes);
  // Deep nesting is bounded by the file decoder; here keep the input small
  // enough that copying and writing its value cannot exhaust the stack.
  if (size <= 4096) CheckEvent(bytes);
  return 0;
}
