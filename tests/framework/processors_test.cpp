// Event processing: normalisation of the field map, the fixed metadata every
// event carries, and the configured fields, tags and processors.
#include "framework/processors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velkarin::framework {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Checks how an event's field map is shaped. Normalize rewrites a JSON map in place to nested
// keys, valid UTF-8 and finite numbers; Processors, built from YAML and kAgent, adds fixed
// metadata and applies the configured fields, tags and processors. The tests are tables, and the
// larger ones compare whole JSON values, so an extra key fails as much as a missing one. A bad
// configuration must give an error text that names the offending path or type.
const AgentRecord kAgent{"edge-7", "velkarin", "2.3.5", "host-a", "id-1", "eph-1"};

// --- normalisation ---

struct NormalizeCase {
  const char* name;
  json input;
  json expected;
};

// Dotted keys are split at the dots and merged into maps already there. A plain value in the way
// is replaced, but a key with an empty segment, such as a..b, stays whole.
TEST(NormalizeTest, NestsDottedKeysAndRepairsValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Bad UTF-8 is replaced byte by byte with U+FFFD (EF BF BD), not once per broken sequence: a
  // three-byte character cut after two bytes gives two replacements, an encoded surrogate three.
  // In the braces, nlohmann reads a list made up of pairs that start with a string as a map, and
  // other lists as arrays.
  const std::vector<NormalizeCase> cases = {
      {"dotted key", {{"a.b.c", 1}}, {{"a", {{"b", {{"c", 1}}}}}}},
      {"dotted key merges with a map", {{"a", {{"x", 1}}}, {"a.b", 2}},
       {{"a", {{"x", 1}, {"b", 2}}}}},
      {"two dotted keys share a parent", {{"log.level", "info"}, {"log.origin", "x"}},
       {{"log", {{"level", "info"}, {"origin", "x"}}}}},
      {"dotted key wins over a plain value in its way", {{"a", 1}, {"a.b", 2}},
       {{"a", {{"b", 2}}}}},
      {"dotted keys inside maps and lists", {{"m", {{"x.y", 1}}}, {"l", {{{"p.q", 2}}}}},
       {{"m", {{"x", {{"y", 1}}}}}, {"l", {{{"p", {{"q", 2}}}}}}}},
      {"empty segments keep the key whole", {{"a..b", 1}, {".c", 2}, {"d.", 3}},
       {{"a..b", 1}, {".c", 2}, {"d.", 3}}},
      {"non-finite numbers become null", {{"n", nan}, {"p", inf}, {"m", -inf}, {"ok", 1.5}},
       {{"n", nullptr}, {"p", nullptr}, {"m", nullptr}, {"ok", 1.5}}},
      {"non-finite numbers in lists", {{"l", {1.0, nan}}}, {{"l", {1.0, nullptr}}}},
      {"valid UTF-8 untouched", {{"s", "µs € \xF0\x9F\x98\x80"}}, {{"s", "µs € \xF0\x9F\x98\x80"}}},
      {"stray byte", {{"s", "ab\xFF" "cd"}}, {{"s", "ab\xEF\xBF\xBD" "cd"}}},
      {"truncated sequence", {{"s", "x\xE2\x82"}}, {{"s", "x\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"overlong form", {{"s", "\xC0\xAF"}}, {{"s", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"surrogate", {{"s", "\xED\xA0\x80"}}, {{"s", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"above U+10FFFF", {{"s", "\xF4\x90\x80\x80"}},
       {{"s", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"bad key and nested value", {{"k\xFE", {{"v", {"\x80"}}}}},
       {{"k\xEF\xBF\xBD", {{"v", {"\xEF\xBF\xBD"}}}}}},
      {"not a map", json::array({1, 2}), json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fields = c.input;
    Normalize(fields);
    // This comparison is what catches non-finite numbers, since dump() would itself write them as
    // null. The dump below catches invalid UTF-8, on which it throws.
    EXPECT_EQ(fields, c.expected);
    // What comes out is always writable as strict JSON.
    EXPECT_NO_THROW((void)fields.dump());
  }
}

// --- fixed metadata ---

TEST(ProcessorsTest, AddsEcsHostAndAgentToEveryEvent) {
  auto processors = Processors::FromConfig(YAML::Node(), kAgent);
  ASSERT_TRUE(processors.ok()) << processors.error();
  // The events offer nothing to merge with, then a host map to extend, then values that clash with
  // the metadata and must give way.
  const std::vector<json> events = {
      json::object(),
      {{"message", "hi"}, {"host", {{"ip", "10.0.0.1"}}}},
      {{"agent.name", "spoofed"}, {"ecs", "not a map"}, {"host", 3}},
  };
  for (const auto& input : events) {
    SCOPED_TRACE(input.dump());
    json fields = input;
    processors.value().Apply(fields);
    EXPECT_EQ(fields["ecs"]["version"], "1.12.0");
    EXPECT_EQ(fields["host"]["name"], "host-a");
    // Comparing the whole map shows that nothing of the event's own agent data is left beside the
    // five entries.
    EXPECT_EQ(fields["agent"], (json{{"name", "edge-7"},
                                     {"type", "velkarin"},
                                     {"version", "2.3.5"},
                                     {"id", "id-1"},
                                     {"ephemeral_id", "eph-1"}}));
  }
  // The loop looks only at the metadata; this shows that the event's own keys survive, host.ip
  // beside host.name included.
  json kept = {{"message", "hi"}, {"host", {{"ip", "10.0.0.1"}}}};
  processors.value().Apply(kept);
  EXPECT_EQ(kept["message"], "hi");
  EXPECT_EQ(kept["host"]["ip"], "10.0.0.1");
}

// --- configured fields, tags and processors ---

json Processed(const std::string& yaml, json fields) {
  auto processors = Processors::FromConfig(YAML::Load(yaml), kAgent);
  // EXPECT, because gtest's ASSERT macros need a function returning void. The guard below then
  // keeps value() from being called on an error.
  EXPECT_TRUE(processors.ok()) << processors.error();
  if (processors.ok()) processors.value().Apply(fields);
  // The fixed metadata is checked above; leave it out of the comparisons.
  fields.erase("ecs");
  // A case in the table below therefore cannot check these three keys, as they are erased from its
  // result.
  fields.erase("host");
  fields.erase("agent");
  return fields;
}

// Configured values come out as text, so rack: 12 is expected as "12". Tags already present are
// not repeated: [b, c] with [a, b] configured gives [b, c, a].
TEST(ProcessorsTest, ConfiguredFieldsTagsAndProcessorsApplyInOrder) {
  struct Case {
    const char* name;
    std::string yaml;
    json input;
    json expected;
  };
  // The last case depends on the order: fields sets a and b, drop_fields removes a, and add_fields
  // puts it back as 3. The other way round, a would be missing.
  const std::vector<Case> cases = {
      {"fields go under \"fields\", as text", "fields: {env: prod, rack: 12}",
       {{"fields", {{"mine", 1}}}},
       {{"fields", {{"mine", 1}, {"env", "prod"}, {"rack", "12"}}}}},
      {"tags are appended once", "tags: [a, b]", {{"tags", {"b", "c"}}},
       {{"tags", {"b", "c", "a"}}}},
      {"tags replace a value that is not a list", "tags: [a]", {{"tags", "x"}},
       {{"tags", {"a"}}}},
      {"empty fields and tags add nothing", "fields: {}\ntags: []", {{"m", 1}}, {{"m", 1}}},
      {"add_fields defaults to the fields target",
       "processors: [{add_fields: {fields: {owner: ops}}}]", json::object(),
       {{"fields", {{"owner", "ops"}}}}},
      {"add_fields with a dotted target", "processors: [{add_fields: {target: a.b, fields: {c: d}}}]",
       json::object(), {{"a", {{"b", {{"c", "d"}}}}}}},
      {"add_fields at the root", "processors: [{add_fields: {target: '', fields: {site: lab}}}]",
       {{"site", "old"}}, {{"site", "lab"}}},
      {"drop_fields removes nested and plain fields",
       "processors: [{drop_fields: {fields: [log.origin, message, absent.key]}}]",
       {{"log.origin", "x"}, {"log.level", "info"}, {"message", "m"}},
       {{"log", {{"level", "info"}}}}},
      {"processors run after fields and in their order",
       "fields: {a: 1, b: 2}\n"
       "processors: [{drop_fields: {fields: [fields.a]}}, {add_fields: {fields: {a: 3}}}]",
       json::object(), {{"fields", {{"a", "3"}, {"b", "2"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Processed(c.yaml, c.input), c.expected);
  }
}

// Paths carry the index into the processor list. Unknown types are gathered into one message:
// rename and script appear together although a valid add_fields stands between them.
TEST(ProcessorsTest, ConfigurationErrorsNameTheProblem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"processors: [{rename: {}}, {add_fields: {fields: {a: b}}}, {script: {}}]",
       "unknown processor type \"rename\", \"script\""},
      {"processors: {add_fields: {}}", "processors: expected a list"},
      {"processors: [{add_fields: {fields: {a: b}}, drop_fields: {fields: [a]}}]",
       "processors[0]: expected a map with one processor type"},
      {"processors: [add_fields]", "processors[0]: expected a map"},
      {"processors: [{add_fields: {target: x}}]", "processors[0].add_fields.fields"},
      {"processors: [{add_fields: {target: [x], fields: {a: b}}}]",
       "processors[0].add_fields.target"},
      {"processors: [{drop_fields: {fields: message}}]", "processors[0].drop_fields.fields"},
      {"tags: {a: b}", "tags: expected a list"},
      {"fields: [a]", "fields: expected a map"},
  };
  for (const auto& [yaml, error] : cases) {
    SCOPED_TRACE(yaml);
    auto processors = Processors::FromConfig(YAML::Load(yaml), kAgent);
    ASSERT_FALSE(processors.ok());
    EXPECT_THAT(processors.error(), HasSubstr(error));
  }
}

}  // namespace
}  // namespace velkarin::framework
