#include "framework/alias_count.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <sstream>
#include <unordered_map>
#include <vector>

namespace velkarin::framework {

namespace {

// Counts nodes as the parser reports them: an anchored node's expanded
// count is kept when it ends, and each alias to it adds that count again.
class ExpansionCounter final : public YAML::EventHandler {
 public:
  explicit ExpansionCounter(std::size_t max_nodes) : max_nodes_(max_nodes) {}

  const base::Status& result() const { return result_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor, ""); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    Leaf(anchor, value);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override;
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(anchor, false);
  }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(anchor, true);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapEnd() override { Close(); }

 private:
  struct Container {
    YAML::anchor_t anchor;
    bool map;
    std::size_t children = 0;
    std::size_t count = 1;  // itself and its expanded contents so far
    std::string key;        // of a map: the key of the value being read
  };

  // A new node in the innermost container; a map's even children are keys.
  void Enter(const std::string& scalar);
  void Count(std::size_t nodes);
  void Add(std::size_t nodes);
  void Leaf(YAML::anchor_t anchor, const std::string& value);
  void Open(YAML::anchor_t anchor, bool map);
  void Close();
  std::string PathHere() const;

  std::size_t max_nodes_;
  std::size_t total_ = 0;
  std::vector<Container> open_;
  std::unordered_map<YAML::anchor_t, std::size_t> sizes_;
  base::Status result_;
};

void ExpansionCounter::Enter(const std::string& scalar) {
  if (open_.empty()) return;
  Container& parent = open_.back();
  if (parent.map && parent.children % 2 == 0) parent.key = scalar;
  ++parent.children;
}

// Past the budget the text is refused and the rest of its events ignored.
void ExpansionCounter::Count(std::size_t nodes) {
  total_ += nodes;
  if (total_ > max_nodes_) result_ = base::MakeError("the configuration is too large (aliases expand too far)");
}

// A leaf or an expanded alias: counted in the whole and in its container.
void ExpansionCounter::Add(std::size_t nodes) {
  Count(nodes);
  if (!open_.empty()) open_.back().count += nodes;
}

void ExpansionCounter::Leaf(YAML::anchor_t anchor, const std::string& value) {
  if (!result_) return;
  Enter(value);
  Add(1);
  if (anchor != YAML::NullAnchor) sizes_[anchor] = 1;
}

void ExpansionCounter::OnAlias(const YAML::Mark&, YAML::anchor_t anchor) {
  if (!result_) return;
  Enter("");
  const auto known = sizes_.find(anchor);
  if (known == sizes_.end()) {
    // Its anchor has not ended: the alias is inside it.
    result_ = base::MakeError(fmt::format("key \"{}\" is nested too deeply", PathHere()));
    return;
  }
  Add(known->second);
}

// A container is counted in the whole now, and in its parent, with all it
// holds, when it ends.
void ExpansionCounter::Open(YAML::anchor_t anchor, bool map) {
  if (!result_) return;
  Enter("");
  Count(1);
  open_.push_back(Container{anchor, map, 0, 1, {}});
}

void ExpansionCounter::Close() {
  if (!result_ || open_.empty()) return;
  const Container done = std::move(open_.back());
  open_.pop_back();
  if (done.anchor != YAML::NullAnchor) sizes_[done.anchor] = done.count;
  if (!open_.empty()) open_.back().count += done.count;
}

// Where the node just entered sits, as the configuration's dotted keys.
std::string ExpansionCounter::PathHere() const {
  std::string path;
  for (const Container& c : open_) {
    const std::string part = c.map ? c.key : std::to_string(c.children - 1);
    path += path.empty() ? part : "." + part;
  }
  return path;
}

}  // namespace

base::Status CheckAliasExpansion(const std::string& text, std::size_t max_nodes) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  ExpansionCounter counter(max_nodes);
  parser.HandleNextDocument(counter);
  return counter.result();
}

}  // namespace velkarin::framework
