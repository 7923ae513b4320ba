#pragma once
// The peer identities file: one JSON object from identity id to identity,
// tab-indented, members in byte order of the ids, each identity's keys in
// the order id, data, associations, json_data, json_associations, with no
// line end after the closing brace.
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/identities/identity.h"

namespace velkarin::core {

using IdentityMap = std::map<std::string, Identity>;

// Reads the file's content. The top level must be an object (null reads as
// no identities); each value an identity object or null. Key names match
// regardless of case and unknown keys are ignored; a value of the wrong
// type fails the whole file. Invalid UTF-8 in texts reads as U+FFFD.
// Errors read like the original decoder's:
//   json: cannot unmarshal array into Go value of type map[string]config.Identity
base::Result<IdentityMap> DecodePeerIdentities(std::string_view content);

// One JSON text read as the file's values are: invalid UTF-8 as U+FFFD, a
// nesting limit ("exceeded max depth"), the parser's message as the error.
base::Result<nlohmann::json> DecodeJsonValue(std::string_view content);

// The file's content; fails only for a JSON value that cannot be written
// (a NaN or an infinity).
base::Result<std::string> EncodePeerIdentities(const IdentityMap& identities);

}  // namespace velkarin::core
