// The peer identities file byte for byte: the JSON encoder's texts, the
// indented layout, and what the decoder accepts and refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/identities/go_json.h"
#include "core/identities/identities_file.h"

namespace velkarin::core {
namespace {

using nlohmann::json;

// One value and the compact text expected for it; name only labels a failure.
struct EncodeCase {
  const char* name;
  json value;
  const char* text;
};

TEST(GoJsonTest, WritesValuesAsTheStandardEncoderDoes) {
  const std::vector<EncodeCase> cases = {
      {"html characters", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"control characters", "\x01\b\f\n\r\t\"\\", R"("\u0001\b\f\n\r\t\"\\")"},
      {"delete is printable", "\x7f", "\"\x7f\""},
      {"line separators", "\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"other non-ASCII kept", "caf\xc3\xa9 \xf0\x9f\x95\x90", "\"caf\xc3\xa9 \xf0\x9f\x95\x90\""},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"cut sequence", "\xe2\x80", R"("\ufffd\ufffd")"},
      {"surrogate bytes", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"whole float", 1.0, "1"},
      {"fraction", 0.1, "0.1"},
      {"negative", -2.5, "-2.5"},
      {"long fixed", 123456789.125, "123456789.125"},
      {"below 1e21 stays fixed", 1e20, "100000000000000000000"},
      {"from 1e21 exponent", 1e21, "1e+21"},
      {"1e-6 stays fixed", 0.000001, "0.000001"},
      {"small exponent loses its zero", 1e-7, "1e-7"},
      {"two-digit exponent", 1.5e-10, "1.5e-10"},
      {"zero float", 0.0, "0"},
      {"integer", -5, "-5"},
      {"large unsigned kept exactly", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"literals", json::array({true, false, nullptr}), "[true,false,null]"},
      {"members in byte order", json{{"b", json::array()}, {"B", 1}, {"a", json::object()}},
       R"({"B":1,"a":{},"b":[]})"},
  };
  for (const auto& c : cases) {
    // AppendGoJson adds to the string it is given, so each case needs a fresh one.
    std::string out;
    ASSERT_TRUE(AppendGoJson(out, c.value)) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
  }
}

TEST(GoJsonTest, RefusesNumbersJsonCannotHold) {
  for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::string out;
    // The bad number comes second in an array, after a valid 1, so the refusal has to travel up
    // from a nested value. What out holds after a failure is left unchecked.
    EXPECT_FALSE(AppendGoJson(out, json::array({1, bad}))) << bad;
  }
}

TEST(GoJsonTest, IndentsWithPrefixAndIndentPerLevel) {
  struct Case {
    const char* compact;
    const char* indented;
  };
  // Empty arrays and objects stay on one line at any depth. The last case puts a comma, colon,
  // brackets and an escaped quote inside a string: the indenter must copy them unchanged, and the
  // escaped quote must not end the string.
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a":[]})", "{\n\t\"a\": []\n}"},
      {R"({"a":[1,{"b":"x,:{[\"}"}],"c":{}})",
       "{\n\t\"a\": [\n\t\t1,\n\t\t{\n\t\t\t\"b\": \"x,:{[\\\"}\"\n\t\t}\n\t],\n\t\"c\": {}\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(IndentGoJson(c.compact, "", "\t"), c.indented) << c.compact;
  // The prefix follows each line break but does not precede the first line. The element gets "> "
  // and one indent of two spaces, the closing bracket only "> ".
  EXPECT_EQ(IndentGoJson("[1]", "> ", "  "), "[\n>   1\n> ]");
}

// Covers an identity with every member at its default, one with all members filled, a key that
// differs from its identity's ID, and a key outside ASCII. It has to agree with kSampleFile, which
// is compared with it in both directions.
IdentityMap SampleIdentities() {
  Identity plain;
  plain.ID = "b";
  Identity rich;
  rich.ID = "a";
  rich.Data = "rack <4> & row 2";
  rich.Associations = {"dc1", "room\t2"};
  // Given as z, m, a but written as a, m, z, because object members are sorted by bytes.
  // Identity's own keys are not sorted this way.
  rich.DataJSON = json{{"z", 1.5}, {"m", json::array({1, "x"})}, {"a", nullptr}};
  // An object, a number and an empty array show that the list may mix kinds of values.
  rich.AssociationsJSON = {json{{"role", "gm"}}, json(7), json::array()};
  Identity other;
  other.ID = "not the key";
  // The map key and the ID are independent: "B" holds the ID "not the key", and the two-byte key
  // holds the ID "b". The encoder must write the key from the map and the id from the identity.
  return {{"b", plain}, {"a", rich}, {"B", other}, {"\xc3\xa9", plain}};
}

// The ids in byte order (upper case first, UTF-8 last), each identity's keys
// in their fixed order, tabs, and no line end after the closing brace.
const char* const kSampleFile =
    "{\n"
    "\t\"B\": {\n"
    "\t\t\"id\": \"not the key\",\n"
    "\t\t\"data\": \"\",\n"
    "\t\t\"associations\": [],\n"
    "\t\t\"json_data\": null,\n"
    "\t\t\"json_associations\": []\n"
    "\t},\n"
    "\t\"a\": {\n"
    "\t\t\"id\": \"a\",\n"
    "\t\t\"data\": \"rack \\u003c4\\u003e \\u0026 row 2\",\n"
    "\t\t\"associations\": [\n"
    "\t\t\t\"dc1\",\n"
    "\t\t\t\"room\\t2\"\n"
    "\t\t],\n"
    "\t\t\"json_data\": {\n"
    "\t\t\t\"a\": null,\n"
    "\t\t\t\"m\": [\n"
    "\t\t\t\t1,\n"
    "\t\t\t\t\"x\"\n"
    "\t\t\t],\n"
    "\t\t\t\"z\": 1.5\n"
    "\t\t},\n"
    "\t\t\"json_associations\": [\n"
    "\t\t\t{\n"
    "\t\t\t\t\"role\": \"gm\"\n"
    "\t\t\t},\n"
    "\t\t\t7,\n"
    "\t\t\t[]\n"
    "\t\t]\n"
    "\t},\n"
    "\t\"b\": {\n"
    "\t\t\"id\": \"b\",\n"
    "\t\t\"data\": \"\",\n"
    "\t\t\"associations\": [],\n"
    "\t\t\"json_data\": null,\n"
    "\t\t\"json_associations\": []\n"
    "\t},\n"
    "\t\"\xc3\xa9\": {\n"
    "\t\t\"id\": \"b\",\n"
    "\t\t\"data\": \"\",\n"
    "\t\t\"associations\": [],\n"
    "\t\t\"json_data\": null,\n"
    "\t\t\"json_associations\": []\n"
    "\t}\n"
    "}";

TEST(IdentitiesFileTest, EncodesTheExactLayout) {
  auto text = EncodePeerIdentities(SampleIdentities());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kSampleFile);
  // An empty map gives just the two braces, with no line break between them.
  EXPECT_EQ(*EncodePeerIdentities({}), "{}");
}

TEST(IdentitiesFileTest, DecodesWhatItEncodes) {
  auto decoded = DecodePeerIdentities(kSampleFile);
  ASSERT_TRUE(decoded) << decoded.error();
  // Equality needs null and the empty lists in the text to come back as the members' defaults,
  // since "b" was built without setting them.
  EXPECT_EQ(*decoded, SampleIdentities());
}

TEST(IdentitiesFileTest, EncodingFailsOnAnUnwritableValue) {
  IdentityMap identities = SampleIdentities();
  // One NaN in one identity's list is enough to refuse the whole file, so no partial text is
  // returned.
  identities["a"].AssociationsJSON.push_back(json(std::nan("")));
  EXPECT_FALSE(EncodePeerIdentities(identities));
}

// A content that must decode and the complete map it must give, so an extra entry or member value
// fails too.
struct DecodeCase {
  const char* name;
  std::string content;
  IdentityMap want;
};

Identity Made(std::string id, std::string data, std::vector<std::string> associations = {}) {
  Identity identity;
  identity.ID = std::move(id);
  identity.Data = std::move(data);
  identity.Associations = std::move(associations);
  return identity;
}

TEST(IdentitiesFileTest, DecodesLeniently) {
  // A null leaves a member at its default, but inside associations it becomes an empty string and
  // keeps its place, so ["a", null] has two elements. Key matching folds case beyond ASCII: the
  // bytes c5 bf are the long s, which counts as an s. Invalid bytes become U+FFFD in map keys as
  // well as in values.
  const std::vector<DecodeCase> cases = {
      {"null file", "null", {}},
      {"empty object", " {} \n", {}},
      {"null identity", R"({"x": null})", {{"x", Identity{}}}},
      {"keys in any case", R"({"x": {"ID": "i", "Data": "d", "ASSOCIATIONS": ["a"]}})", {{"x", Made("i", "d", {"a"})}}},
      {"long s folds", "{\"x\": {\"a\xc5\xbf\xc5\xbfociations\": [\"a\"]}}", {{"x", Made("", "", {"a"})}}},
      {"unknown keys ignored", R"({"x": {"id": "i", "extra": {"deep": [1]}}})", {{"x", Made("i", "")}}},
      {"null members", R"({"x": {"id": null, "associations": null, "json_associations": null}})", {{"x", Identity{}}}},
      {"null list element", R"({"x": {"associations": ["a", null]}})", {{"x", Made("", "", {"a", ""})}}},
      {"invalid UTF-8 replaced", "{\"x\xff\": {\"data\": \"a\xc3\"}}", {{"x\xef\xbf\xbd", Made("", "a\xef\xbf\xbd")}}},
  };
  for (const auto& c : cases) {
    auto decoded = DecodePeerIdentities(c.content);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.want) << c.name;
  }
  auto values = DecodePeerIdentities(R"({"x": {"json_data": {"k": [1.5, "s"]}, "json_associations": [{"a": 1}, 2]}})");
  ASSERT_TRUE(values);
  // Compares parsed values and not text, so spacing and member order in the source do not matter.
  EXPECT_EQ(values->at("x").DataJSON, json::parse(R"({"k": [1.5, "s"]})"));
  EXPECT_EQ(values->at("x").AssociationsJSON, (std::vector<json>{json{{"a", 1}}, json(2)}));
}

TEST(IdentitiesFileTest, RefusesFilesOfTheWrongShape) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: any parse error
  };
  // The error names the level that failed: the map for the whole file, Identity for an entry, and
  // the field for a member. A wrong list is reported with type []string, a wrong element of it
  // with type string. The deep case has balanced brackets, so it is refused for its nesting and
  // not its syntax. 1e400 is valid JSON but exceeds the largest double, about 1.8e308.
  const std::vector<Case> cases = {
      {"array", R"([{"id": "x"}])", "json: cannot unmarshal array into Go value of type map[string]config.Identity"},
      {"string", R"("x")", "json: cannot unmarshal string into Go value of type map[string]config.Identity"},
      {"identity not an object", R"({"x": 5})", "json: cannot unmarshal number into Go value of type config.Identity"},
      {"id not a text", R"({"x": {"id": 5}})",
       "json: cannot unmarshal number into Go struct field Identity.id of type string"},
      {"associations not a list", R"({"x": {"associations": "a"}})",
       "json: cannot unmarshal string into Go struct field Identity.associations of type []string"},
      {"association not a text", R"({"x": {"associations": [true]}})",
       "json: cannot unmarshal bool into Go struct field Identity.associations of type string"},
      {"json associations not a list", R"({"x": {"json_associations": {}}})",
       "json: cannot unmarshal object into Go struct field Identity.json_associations of type []interface {}"},
      {"too deep", "{\"x\": {\"json_data\": " + std::string(10001, '[') + std::string(10001, ']') + "}}",
       "exceeded max depth"},
      {"number beyond a double", R"({"x": {"json_data": [1e400]}})", ""},
      {"empty", "", ""},
      {"cut short", R"({"x": {"id": "a")", ""},
      {"trailing text", R"({} x)", ""},
  };
  for (const auto& c : cases) {
    auto decoded = DecodePeerIdentities(c.content);
    // Has to stop the test here, because error() may only be read when there is no value.
    ASSERT_FALSE(decoded) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(decoded.error().empty()) << c.name;
      // For syntax errors the wording is left open, but the JSON library's own exception prefix
      // must not show through.
      EXPECT_EQ(decoded.error().find("[json.exception"), std::string::npos) << decoded.error();
    } else {
      EXPECT_EQ(decoded.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace velkarin::core
