// The SSH daemon's accept loop on a loopback port: it ends when done fires.
#include "operator/ssh/ssh_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace velkarin::operators::ssh {
namespace {

using namespace std::chrono_literals;

sockaddr_in LoopbackPort(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  return a;
}

int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackPort(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = LoopbackPort(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return connected;
}

TEST(SSHServerRun, TheAcceptLoopEndsWhenDoneFires) {
  // A small host key, so the test does not wait for a 4096-bit one.
  const std::string key_path = (std::filesystem::temp_directory_path() / ("ssh-run-" + std::to_string(getpid()))).string();
  ssh_key key = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
  ASSERT_EQ(ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, key_path.c_str()), SSH_OK);
  ssh_key_free(key);

  core::CliConfig settings;
  settings.bind_host = "127.0.0.1";
  settings.bind_port = static_cast<std::uint16_t>(UnusedPort());
  settings.server_key = key_path;
  core::CommandRegistry registry;
  const core::Config startup;
  std::unique_ptr<SSHServer> server = NewSSHServer(settings, registry, startup, "9.9.9");
  std::filesystem::remove(key_path);

  std::stop_source done;
  std::promise<void> ended;
  std::thread loop([&] {
    server->Run(done.get_token());
    ended.set_value();
  });
  bool listening = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !listening && std::chrono::steady_clock::now() < deadline;) {
    listening = Answers(settings.bind_port);
    if (!listening) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(listening);
  done.request_stop();
  if (ended.get_future().wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the accept loop goes on after done";
    (void)server.release();  // still in use by the loop, which never returns
    loop.detach();
    return;
  }
  loop.join();
  EXPECT_FALSE(Answers(settings.bind_port)) << "the listener is closed";
}

}  // namespace
}  // namespace velkarin::operators::ssh
