#include "framework/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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

TEST_P(ExpandTest, ExpandsDottedKeys) {
  const auto& c = GetParam();
  auto parsed = ParseYaml(c.yaml);
  ASSERT_TRUE(parsed) << parsed.error();
  auto expanded = ExpandDottedKeys(parsed.value());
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
    auto loaded = LoadConfig({path_, true, {}, {}, {}});
    ASSERT_FALSE(loaded) << std::oct << mode;
    EXPECT_NE(loaded.error().find(path_), std::string::npos) << loaded.error();
    EXPECT_TRUE(LoadConfig({path_, false, {}, {}, {}}));
  }
  chmod(path_.c_str(), 0644);
  EXPECT_TRUE(LoadConfig({path_, true, {}, {}, {}}));
}

TEST_F(PermissionTest, MissingFileNamesIt) {
  auto loaded = LoadConfig({path_ + ".absent", true, {}, {}, {}});
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find(path_ + ".absent"), std::string::npos);
}

}  // namespace
}  // namespace velkarin::framework
