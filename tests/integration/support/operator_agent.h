#pragma once
// The agent with its operator servers on loopback ports the test picks, and
// the real clients that reach them: OpenSSH's ssh (keys from ssh-keygen,
// passwords through sshpass) and curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/commands/daemon_commands.h"
#include "framework/agent_meta.h"
#include "support/process.h"

namespace velkarin::integration {

// What "show version" answers on the SSH command line.
inline const std::string kVersionAnswer = core::ShowVersion(framework::kVersion)({}, nullptr) + "\n\r";

// The IPv4 address with the TCP port.
inline sockaddr_in Address(int port, const char* address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A TCP port that was free a moment ago on the address.
inline int FreePort(const char* address = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Address(0, address);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A socket connected to the port, or -1 when nothing answers there.
inline int ConnectTo(int port, const char* address = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = Address(port, address);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

inline bool Connects(int port, const char* address = "127.0.0.1") {
  const int fd = ConnectTo(port, address);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A socket listening on the loopback port, so the agent finds it taken;
// -1 when the port could not be had.
inline int HoldPort(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = Address(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0) return fd;
  close(fd);
  return -1;
}

// Sends the bytes on the connected socket and returns all it reads until
// the peer closes; closes the socket.
inline std::string SendAndReadToClose(int fd, const std::string& bytes) {
  (void)!write(fd, bytes.data(), bytes.size());
  std::string answer;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return answer;
}

inline bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Connects(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The agent on the simulated clock with the configuration text, its
// framework log on standard error.
inline std::unique_ptr<Process> StartAgent(const TempDir& dir, const std::string& yaml) {
  dir.Write("velkarin.yml", "output.discard: {}\n" + yaml, 0644);
  return std::make_unique<Process>(ProcessOptions{
      VELKARIN_BINARY, {"--path.home", dir.path(), "-e", "--clock", "simulated"}, dir.path(), {}, {}});
}

// A key pair made by ssh-keygen; returns the private key's path.
inline std::string MakeClientKey(const TempDir& dir, const std::string& name, const std::string& type) {
  const std::string path = dir.File(name);
  std::vector<std::string> args = {"-q", "-t", type, "-N", "", "-C", name, "-f", path};
  if (type == "rsa") args.insert(args.begin(), {"-b", "2048"});
  RunToEnd({"/usr/bin/ssh-keygen", args, dir.path(), {}, {}});
  return path;
}

// ssh's options for a one-off login that trusts whatever host key it meets.
inline std::vector<std::string> SshOptions(const TempDir& dir, int port) {
  return {"-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=" + dir.File("known_hosts"),
          "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=10", "-p", std::to_string(port)};
}

// One command with a key, in batch mode.
inline RunResult SshWithKey(const TempDir& dir, int port, const std::string& key, const std::string& user,
                            const std::string& command) {
  std::vector<std::string> args = SshOptions(dir, port);
  args.insert(args.end(), {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "PasswordAuthentication=no",
                           "-i", key, user + "@127.0.0.1", command});
  return RunToEnd({"/usr/bin/ssh", args, dir.path(), {}, {}});
}

// One command with a password, offered once.
inline RunResult SshWithPassword(const TempDir& dir, int port, const std::string& user, const std::string& password,
                                 const std::string& command) {
  std::vector<std::string> args = {"-p", password, "/usr/bin/ssh"};
  for (auto& o : SshOptions(dir, port)) args.push_back(o);
  args.insert(args.end(), {"-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1",
                           "-o", "PreferredAuthentications=password", user + "@127.0.0.1", command});
  return RunToEnd({"/usr/bin/sshpass", args, dir.path(), {}, {}});
}

}  // namespace velkarin::integration
