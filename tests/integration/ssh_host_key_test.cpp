// The SSH host key: made and kept, used as found, never written over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/operator_agent.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

struct KeyAgent {
  KeyAgent(const TempDir& dir, int port, const std::string& key_setting, const std::string& extra = "") {
    agent = StartAgent(dir, "clock_sync.advanced.cli.enable: true\n"
                            "clock_sync.advanced.cli.bind_port: " + std::to_string(port) + "\n" + key_setting + extra);
    ready = WaitForPort(port, 60s);
  }
  std::unique_ptr<Process> agent;
  bool ready = false;
};

// The SHA-256 fingerprint in a line of ssh-keygen -l.
std::string FingerprintIn(const std::string& listing) {
  const std::size_t start = listing.find("SHA256:");
  if (start == std::string::npos) return "none in: " + listing;
  return listing.substr(start, listing.find(' ', start) - start);
}

std::string FileFingerprint(const std::string& path) {
  return FingerprintIn(RunToEnd({"/usr/bin/ssh-keygen", {"-lf", path}, "", {}, {}}).out);
}

std::string ServedFingerprint(const TempDir& dir, int port, const std::string& type) {
  const RunResult scan =
      RunToEnd({"/usr/bin/ssh-keyscan", {"-p", std::to_string(port), "-t", type, "127.0.0.1"}, "", {}, {}});
  dir.Write("scanned", scan.out);
  return FileFingerprint(dir.File("scanned"));
}

TEST(SshHostKey, AMissingFileGetsANewRsaKeyThatIsKeptAcrossRestarts) {
  TempDir dir;
  const int port = FreePort();
  const std::string path = dir.File("host_key");
  std::string served;
  {
    KeyAgent a(dir, port, "clock_sync.advanced.cli.server_key: " + path + "\n");
    ASSERT_TRUE(a.ready) << a.agent->Stderr();
    const std::string log = a.agent->Stderr();
    for (const std::string& line :
         {"Failed to load private key: open " + path + ": no such file or directory",
          std::string("Failed to parse private key: ssh: no key found"), std::string("Generating new ssh key"),
          "Wrote new ssh key to " + path}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    served = ServedFingerprint(dir, port, "rsa");
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string pem = ReadFile(path);
  EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << pem.substr(0, 40);
  const RunResult text = RunToEnd({"/usr/bin/openssl", {"rsa", "-in", path, "-text", "-noout"}, "", {}, {}});
  EXPECT_NE(text.out.find("Private-Key: (4096 bit, 2 primes)"), std::string::npos) << text.out.substr(0, 80);
  EXPECT_EQ(served, FileFingerprint(path));

  KeyAgent again(dir, port, "clock_sync.advanced.cli.server_key: " + path + "\n");
  ASSERT_TRUE(again.ready) << again.agent->Stderr();
  EXPECT_EQ(ServedFingerprint(dir, port, "rsa"), served);
  EXPECT_EQ(ReadFile(path), pem);
  EXPECT_EQ(again.agent->Stderr().find("Generating new ssh key"), std::string::npos);
}

TEST(SshHostKey, OpenSshAndPkcs8FilesAreUsedAsTheyAre) {
  TempDir dir;
  const std::string openssh = MakeClientKey(dir, "openssh_key", "ed25519");
  const std::string pkcs8 = dir.File("pkcs8_key");
  RunToEnd({"/usr/bin/openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pkcs8},
            "", {}, {}});
  chmod(pkcs8.c_str(), 0600);
  ASSERT_TRUE(ReadFile(pkcs8).starts_with("-----BEGIN PRIVATE KEY-----"));
  for (const auto& [path, type] : {std::pair{openssh, "ed25519"}, std::pair{pkcs8, "rsa"}}) {
    const int port = FreePort();
    const std::string before = ReadFile(path);
    KeyAgent a(dir, port, "clock_sync.advanced.cli.server_key: " + path + "\n");
    ASSERT_TRUE(a.ready) << a.agent->Stderr();
    EXPECT_EQ(ServedFingerprint(dir, port, type), FileFingerprint(path)) << path;
    EXPECT_EQ(ReadFile(path), before) << path;
    EXPECT_EQ(a.agent->Stderr().find("Generating new ssh key"), std::string::npos) << path;
  }
}

TEST(SshHostKey, AnUnreadableKeyFileIsLeftAloneAndLoginsStillWork) {
  TempDir dir;
  const int port = FreePort();
  dir.Write("host_key", "garbage, not a key\n", 0600);
  const std::string client = MakeClientKey(dir, "client", "ed25519");
  dir.Write("authorised_keys", ReadFile(client + ".pub"));
  KeyAgent a(dir, port, "clock_sync.advanced.cli.server_key: " + dir.File("host_key") + "\n",
             "clock_sync.advanced.cli.authorised_keys: " + dir.File("authorised_keys") + "\n");
  ASSERT_TRUE(a.ready) << a.agent->Stderr();
  EXPECT_NE(a.agent->Stderr().find("Failed to parse private key: ssh: no key found"), std::string::npos)
      << a.agent->Stderr();
  const RunResult r = SshWithKey(dir, port, client, "op", "show help");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir.File("host_key")), "garbage, not a key\n");
  EXPECT_EQ(a.agent->Stderr().find("Wrote new ssh key"), std::string::npos);
}

TEST(SshHostKey, WithoutAPathEachStartHasANewKey) {
  TempDir dir;
  const int port = FreePort();
  std::string first;
  {
    KeyAgent a(dir, port, "");
    ASSERT_TRUE(a.ready) << a.agent->Stderr();
    first = ServedFingerprint(dir, port, "rsa");
    EXPECT_EQ(a.agent->Stderr().find("Wrote new ssh key"), std::string::npos);
  }
  KeyAgent b(dir, port, "");
  ASSERT_TRUE(b.ready) << b.agent->Stderr();
  const std::string second = ServedFingerprint(dir, port, "rsa");
  EXPECT_TRUE(first.starts_with("SHA256:")) << first;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace velkarin::integration
