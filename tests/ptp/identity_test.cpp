// The port's peer identity: the listings and the seven edits with their
// answers, the peer identities file after each edit, one identity shared by
// the ports of a peer id, and a lost write reported in the answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ptp/identity/peer_identity.h"

namespace velkarin::ptp {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class PtpPeerIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ptp_identity_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Open((dir_ / "peers.json").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Open(const std::string& path) {
    cells_.reset();
    store_ = std::make_unique<core::PeerIdentities>(path, lock_,
                                                    [this](std::string_view line) { lines_.emplace_back(line); });
    cells_ = std::make_unique<PeerIdentityCells>(*store_);
  }
  std::string File() const { return ReadFile(dir_ / "peers.json"); }

  fs::path dir_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::unique_ptr<core::PeerIdentities> store_;
  std::unique_ptr<PeerIdentityCells> cells_;
};

TEST_F(PtpPeerIdentity, AssociationsAreAddedListedAndDeletedByIndex) {
  auto cell = cells_->NewIdentity("gm1");
  struct Step {
    std::string answer;
    std::string expected;
  };
  const std::vector<Step> steps = {
      {cell->AddPeerInfoAssociation("a"), "added 0:{a}"},
      {cell->AddPeerInfoAssociation("b"), "added 1:{b}"},
      {cell->AddPeerInfoAssociation("c"), "added 2:{c}"},
      {cell->DeletePeerInfoAssociation(3), "out of bounds: 3"},
      {cell->DeletePeerInfoAssociation(-1), "out of bounds: -1"},
      {cell->DeletePeerInfoAssociation(1), "deleted 1:{b}"},
  };
  for (const auto& step : steps) EXPECT_EQ(step.answer, step.expected);
  EXPECT_EQ(cell->GetPeerInfoAssociations(), "0:{a}\n1:{c}\n");
  EXPECT_EQ(cells_->NewIdentity("other")->GetPeerInfoAssociations(), "");
}

TEST_F(PtpPeerIdentity, JsonAssociationsKeepTheirTextAndShowIndented) {
  auto cell = cells_->NewIdentity("gm1");
  EXPECT_EQ(cell->AddPeerInfoJSONAssociation("{\"rack\": 4}"), "added 0:{{\"rack\": 4}}");
  EXPECT_EQ(cell->AddPeerInfoJSONAssociation("\"plain\""), "added 1:{\"plain\"}");
  EXPECT_EQ(cell->AddPeerInfoJSONAssociation("null"), "added 2:{null}");
  EXPECT_EQ(cell->AddPeerInfoJSONAssociation("[1, 2]"), "added 3:{[1, 2]}");
  EXPECT_EQ(cell->AddPeerInfoJSONAssociation("{oops").substr(0, 13), "did not add: ");
  EXPECT_EQ(cell->AddPeerInfoJSONAssociation("{oops").back(), '\n');
  EXPECT_EQ(cell->GetPeerInfoJSONAssociations(), "0:{\n\t\"rack\": 4\n}\n1:\"plain\"\n2:null\n3:[\n\t1,\n\t2\n]\n");
  // A removed text shows its characters, anything else compact JSON.
  EXPECT_EQ(cell->DeletePeerInfoJSONAssociation(1), "deleted 1:{plain}");
  EXPECT_EQ(cell->DeletePeerInfoJSONAssociation(0), "deleted 0:{{\"rack\":4}}");
  EXPECT_EQ(cell->DeletePeerInfoJSONAssociation(1), "deleted 1:{[1,2]}");
  EXPECT_EQ(cell->DeletePeerInfoJSONAssociation(1), "out of bounds: 1");
  EXPECT_EQ(cell->GetPeerInfoJSONAssociations(), "0:null\n");
}

TEST_F(PtpPeerIdentity, JsonDataIsIndentedWithTabsAndInvalidJsonKeepsTheOldValue) {
  auto cell = cells_->NewIdentity("gm1");
  EXPECT_EQ(cell->GetPeerInfoJSONData(), "null\n");
  EXPECT_EQ(cell->SetPeerInfoJSONData("{\"site\": \"north\"}"), "peer data set ok");
  EXPECT_EQ(cell->GetPeerInfoJSONData(), "{\n\t\"site\": \"north\"\n}\n");
  const std::string before = File();
  for (const std::string& bad : std::vector<std::string>{"{\"site\": ", "", "nul", std::string(20000, '[')}) {
    SCOPED_TRACE(bad.substr(0, 20));
    EXPECT_EQ(cell->SetPeerInfoJSONData(bad).substr(0, 19), "peer data not set: ");
    EXPECT_EQ(cell->GetPeerInfoJSONData(), "{\n\t\"site\": \"north\"\n}\n");
  }
  EXPECT_EQ(File(), before);  // nothing saved
  EXPECT_EQ(cell->SetPeerInfoData("rack 4"), "peer data set ok");
  EXPECT_EQ(cell->GetPeerInfoData(), "rack 4");
  EXPECT_EQ(cell->GetPeerInfoId(), "gm1");
}

TEST_F(PtpPeerIdentity, EveryEditRewritesTheFile) {
  auto cell = cells_->NewIdentity("");
  EXPECT_EQ(File(),
            "{\n\t\"\": {\n\t\t\"id\": \"\",\n\t\t\"data\": \"\",\n\t\t\"associations\": [],\n\t\t\"json_data\": null,"
            "\n\t\t\"json_associations\": []\n\t}\n}");
  cell->SetPeerInfoData("d");
  cell->AddPeerInfoAssociation("x");
  cell->SetPeerInfoJSONData("{\"b\":1,\"a\":true}");
  cell->AddPeerInfoJSONAssociation("2.5");
  EXPECT_EQ(File(),
            "{\n\t\"\": {\n\t\t\"id\": \"\",\n\t\t\"data\": \"d\",\n\t\t\"associations\": [\n\t\t\t\"x\"\n\t\t],"
            "\n\t\t\"json_data\": {\n\t\t\t\"a\": true,\n\t\t\t\"b\": 1\n\t\t},"
            "\n\t\t\"json_associations\": [\n\t\t\t2.5\n\t\t]\n\t}\n}");
  cell->DeletePeerInfoAssociation(0);
  cell->DeletePeerInfoJSONAssociation(0);
  EXPECT_EQ(File(),
            "{\n\t\"\": {\n\t\t\"id\": \"\",\n\t\t\"data\": \"d\",\n\t\t\"associations\": [],"
            "\n\t\t\"json_data\": {\n\t\t\t\"a\": true,\n\t\t\t\"b\": 1\n\t\t},\n\t\t\"json_associations\": []\n\t}\n}");
}

TEST_F(PtpPeerIdentity, PortsOfOnePeerIdShareTheirEdits) {
  auto first = cells_->NewIdentity("gm1");
  auto second = cells_->NewIdentity("gm1");
  first->AddPeerInfoAssociation("from first");
  second->AddPeerInfoAssociation("from second");
  EXPECT_EQ(first->GetPeerInfoAssociations(), "0:{from first}\n1:{from second}\n");
  // A later port, and a restart, read both edits from the file.
  Open((dir_ / "peers.json").string());
  EXPECT_EQ(cells_->NewIdentity("gm1")->GetPeerInfoAssociations(), "0:{from first}\n1:{from second}\n");
}

TEST_F(PtpPeerIdentity, ALostWriteIsReportedAndTheEditStays) {
  // A directory where the file should be: the rename over it fails.
  fs::create_directory(dir_ / "taken");
  Open((dir_ / "taken").string());
  auto cell = cells_->NewIdentity("gm1");
  const std::string answer = cell->SetPeerInfoData("d");
  EXPECT_EQ(answer.substr(0, answer.find('\n')), "peer data set ok");
  EXPECT_NE(answer.find("\npeer identities file not written: "), std::string::npos) << answer;
  EXPECT_EQ(cell->GetPeerInfoData(), "d");
  EXPECT_EQ(cell->DeletePeerInfoAssociation(0), "out of bounds: 0");  // a failed edit saves nothing
}

TEST_F(PtpPeerIdentity, AnObservationKeepsItsIdentityAcrossAnEdit) {
  auto cell = cells_->NewIdentity("gm1");
  cell->SetPeerInfoData("before");
  const auto taken = cell->Current();
  cell->SetPeerInfoData("after");
  cell->AddPeerInfoAssociation("a");
  EXPECT_EQ(taken->Data, "before");
  EXPECT_TRUE(taken->Associations.empty());
  EXPECT_EQ(cell->Current()->Data, "after");
}

}  // namespace
}  // namespace velkarin::ptp
