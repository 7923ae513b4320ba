#include "framework/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>

namespace velkarin::framework {
namespace {

// A canonical flow text of a tree, independent of the style it was parsed in.
std::string Emit(const YAML::Node& node) {
  std::string out;
  if (node.IsMap()) {
    for (const auto& kv : node) out += (out.empty() ? "" : ", ") + kv.first.Scalar() + ": " + Emit(kv.second);
    return "{" + out + "}";
  }
  if (node.IsSequence()) {
    for (const auto& e : node) out += (out.empty() ? "" : ", ") + Emit(e);
    return "[" + out + "]";
  }
  return node.IsScalar() ? node.Scalar() : "~";
}

struct ExpandCase {
  const char* name;
  const char* yaml;
  const char* expected;  // flow YAML, or the error text it must contain
  bool error;
};

void PrintTo(const ExpandCase& c, std::ostream* os) { *os << c.name; }

class ExpandTest : public testing::TestWithParam<ExpandCase> {};

// The tree a text gives, or why it is refused: by the parse, which counts
// what aliases expand to, or by the expansion.
base::Result<YAML::Node> ParseAndExpand(const std::string& yaml) {
  auto parsed = ParseYaml(yaml);
  if (!parsed) return parsed;
  return ExpandDottedKeys(parsed.value());
}

TEST_P(ExpandTest, ExpandsDottedKeys) {
  const auto& c = GetParam();
  auto expanded = ParseAndExpand(c.yaml);
  if (c.error) {
    ASSERT_FALSE(expanded);
    EXPECT_NE(expanded.error().find(c.expected), std::string::npos) << expanded.error();
  } else {
    ASSERT_TRUE(expanded) << expanded.error();
    EXPECT_EQ(Emit(expanded.value()), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandTest,
    testing::Values(
        ExpandCase{"flat", "a.b.c: 1", "{a: {b: {c: 1}}}", false},
        ExpandCase{"merge", "a.b: 1\na.c: 2", "{a: {b: 1, c: 2}}", false},
        ExpandCase{"nested_and_dotted", "a:\n  b.c: 1\na.d: 2", "{a: {b: {c: 1}, d: 2}}", false},
        ExpandCase{"in_list", "l:\n  - x.y: 1\n  - z: 2", "{l: [{x: {y: 1}}, {z: 2}]}", false},
        ExpandCase{"twice_plain", "a: 1\na: 2", "key \"a\" is given twice", true},
        ExpandCase{"twice_dotted", "a.b: 1\na:\n  b: 2", "key \"a.b\" is given twice", true},
        ExpandCase{"scalar_then_map", "a: 1\na.b: 2", "key \"a.b\" is given twice", true},
        ExpandCase{"empty_part", "a..b: 1", "invalid key", true},
        ExpandCase{"empty_key", "\"\": 1", "invalid key", true},
        ExpandCase{"trailing_dot", "a.: 1", "invalid key", true},
        ExpandCase{"self_alias", "a: &x [1, *x]", "nested too deeply", true},
        ExpandCase{"alias_bomb",
                   "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                   "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                   "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n",
                   "too large", true}),
    [](const auto& info) { return info.param.name; });

// Levels of ten, each repeating the one below: 10^levels leaves from a
// text of a few hundred bytes, as one flow map.
std::string AliasBomb(int levels) {
  std::string text = "{l0: &l0 [x, x, x, x, x, x, x, x, x, x]";
  for (int i = 1; i < levels; ++i) {
    text += fmt::format(", l{0}: &l{0} [{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}]", i, fmt::format("*l{}", i - 1));
  }
  return text + "}";
}

// Refused by the parse, from the parser's events alone: nothing is copied,
// so even an expansion without end is refused at once.
TEST(ParseYaml, AliasesThatExpandTooFarAreRefusedBeforeAnyCopy) {
  struct Case {
    std::string name, yaml, error;
  };
  const std::string too_large = "the configuration is too large (aliases expand too far)";
  const std::vector<Case> cases = {
      {"a million leaves", AliasBomb(6), too_large},
      {"ten billion leaves", AliasBomb(10), too_large},
      {"alias inside its own anchor", "a: &x [1, *x]", "key \"a.1\" is nested too deeply"},
      {"branching into itself", "a:\n  b: &x [*x, *x, *x, *x]", "key \"a.b.0\" is nested too deeply"},
      {"in a map of its own", "a: &x {b: 1, c: *x}", "key \"a.c\" is nested too deeply"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseYaml(c.yaml);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name;
  }
  YAML::Node tree(YAML::NodeType::Map);
  const auto refused = ApplyOverride(tree, "x=" + AliasBomb(7));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), too_large);
}

TEST(ParseYaml, AliasesWithinTheBoundExpandToCopies) {
  auto expanded = ParseAndExpand("base: &b {port: 1, host: h}\nfirst: *b\nlist: [*b, *b]\nl: &l [1, 2]\nn: [*l, *l]");
  ASSERT_TRUE(expanded) << expanded.error();
  EXPECT_EQ(Emit(expanded.value()),
            "{base: {port: 1, host: h}, first: {port: 1, host: h}, list: [{port: 1, host: h}, {port: 1, host: h}], "
            "l: [1, 2], n: [[1, 2], [1, 2]]}");
  // Well inside the bound: ten thousand leaves load.
  EXPECT_TRUE(ParseYaml(AliasBomb(4)));
  YAML::Node tree(YAML::NodeType::Map);
  EXPECT_TRUE(ApplyOverride(tree, "x=" + AliasBomb(3)));
}

TEST(ParseYaml, ErrorNamesTheLine) {
  auto parsed = ParseYaml("a: 1\nb: [unclosed\nc: 3\n");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("yaml: line "), std::string::npos) << parsed.error();
}

TEST(ParseYaml, EmptyTextIsAnEmptyMap) {
  auto parsed = ParseYaml("");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsMap());
}

TEST(ApplyOverride, ReplacesAndCreatesKeysWithYamlValues) {
  auto tree = ExpandDottedKeys(ParseYaml("a:\n  b: 1\n  c: 2").value()).value();
  ASSERT_TRUE(ApplyOverride(tree, "a.b=[x, y]"));
  ASSERT_TRUE(ApplyOverride(tree, "d.e=true"));
  ASSERT_TRUE(ApplyOverride(tree, "a.c.f=3"));
  EXPECT_EQ(Emit(tree), "{a: {b: [x, y], c: {f: 3}}, d: {e: true}}");
  EXPECT_FALSE(ApplyOverride(tree, "novalue"));
  EXPECT_FALSE(ApplyOverride(tree, "=3"));
}

TEST(ResolveVariables, KeystoreThenEnvironmentThenDefault) {
  std::map<std::string, std::string> keystore = {{"PASS", "s3cret"}};
  std::map<std::string, std::string> env = {{"PASS", "from-env"}, {"HOST", "h1"}};
  auto lookup = [](const std::map<std::string, std::string>& m) {
    return [&m](const std::string& k) -> std::optional<std::string> {
      auto it = m.find(k);
      return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  auto tree = ParseYaml("a: ${PASS}\nb: x-${HOST}-y\nc: ${MISSING:fallback}\nl:\n  - ${HOST}").value();
  std::set<std::string> secrets;
  ASSERT_TRUE(ResolveVariables(tree, lookup(keystore), lookup(env), secrets));
  EXPECT_EQ(Emit(tree), "{a: s3cret, b: x-h1-y, c: fallback, l: [h1]}");
  EXPECT_EQ(secrets, std::set<std::string>{"a"});

  auto bad = ParseYaml("x:\n  y: ${NOPE}").value();
  auto st = ResolveVariables(bad, lookup(keystore), lookup(env), secrets);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("NOPE"), std::string::npos);
  EXPECT_NE(st.error().find("x.y"), std::string::npos);
}

TEST(Lookup, WalksMapsAndListsWithoutChangingTheTree) {
  auto tree = ExpandDottedKeys(ParseYaml("a.b: [1, {c: 2}]\nd: 4").value()).value();
  const std::string before = Emit(tree);
  EXPECT_EQ(Lookup(tree, "a.b.1.c").Scalar(), "2");
  EXPECT_FALSE(Lookup(tree, "a.x").IsDefined());
  EXPECT_FALSE(Lookup(tree, "a.b.7").IsDefined());
  EXPECT_EQ(Lookup(tree, "d").Scalar(), "4");
  EXPECT_EQ(Emit(tree), before);
}

class PermissionTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() / ("perm-" + std::to_string(getpid()) + ".yml")).string();
    std::ofstream(path_) << "a: 1\n";
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_;
};

TEST_F(PermissionTest, GroupOrOtherWritableIsRefusedUnlessNotStrict) {
  for (mode_t mode : {0664, 0646}) {
    chmod(path_.c_str(), mode);
    auto loaded = LoadConfig({path_, true, {}, {}, {}, {}});
    ASSERT_FALSE(loaded) << std::oct << mode;
    EXPECT_NE(loaded.error().find(path_), std::string::npos) << loaded.error();
    EXPECT_TRUE(LoadConfig({path_, false, {}, {}, {}, {}}));
  }
  chmod(path_.c_str(), 0644);
  EXPECT_TRUE(LoadConfig({path_, true, {}, {}, {}, {}}));
}

// The keystore holds the secrets: group and others may neither read nor
// write it. The refusal reads as the configuration file's does, and without
// --strict.perms it becomes a warning.
TEST_F(PermissionTest, KeystoreOpenToOthersIsRefusedWhenStrictAndWarnedOtherwise) {
  const std::string keystore = path_ + ".keystore";
  std::ofstream(keystore) << "{}\n";
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602}) {
    SCOPED_TRACE(fmt::format("{:04o}", mode));
    chmod(keystore.c_str(), mode);
    const std::string expected = fmt::format(
        "keystore (\"{0}\") can only be readable and writable by the owner but the permissions are \"{1:04o}\" "
        "(to fix the permissions use: 'chmod go-rw {0}')",
        keystore, mode);
    auto strict = LoadConfig({path_, true, {}, {}, {}, keystore});
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), expected);
    auto lenient = LoadConfig({path_, false, {}, {}, {}, keystore});
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_EQ(lenient->warnings, std::vector<std::string>{expected});
  }
  for (mode_t mode : {0600, 0400, 0700}) {
    chmod(keystore.c_str(), mode);
    auto loaded = LoadConfig({path_, true, {}, {}, {}, keystore});
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->warnings.empty());
  }
  std::filesystem::remove(keystore);
  EXPECT_TRUE(LoadConfig({path_, true, {}, {}, {}, keystore})) << "no keystore, nothing to check";
}

TEST_F(PermissionTest, MissingFileNamesIt) {
  auto loaded = LoadConfig({path_ + ".absent", true, {}, {}, {}, {}});
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find(path_ + ".absent"), std::string::npos);
}

}  // namespace
}  // namespace velkarin::framework
