#include "platform/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "fixtures/serial/pty_pair.h"

namespace velkarin::platform {
namespace {

using fixtures::PtyPair;
using namespace std::chrono_literals;

TEST(SerialPort, EveryByteValueCrossesUnchangedBothWays) {
  PtyPair pty;
  auto port = OpenSerialPort(pty.slave_path, 115200);
  ASSERT_TRUE(port.ok()) << port.error();

  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE((*port)->Write(all).ok());
  EXPECT_EQ(pty.ReadMaster(all.size()), all);  // no echo, no CR/LF translation

  pty.WriteMaster(all);
  std::vector<std::uint8_t> got;
  std::uint8_t buf[64];
  while (got.size() < all.size()) {
    auto n = (*port)->Read(buf, std::stop_token{});
    ASSERT_TRUE(n.ok()) << n.error();
    ASSERT_GT(*n, 0u);
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(got, all);
}

TEST(SerialPort, ReadEndsWhenStopFires) {
  PtyPair pty;
  auto port = OpenSerialPort(pty.slave_path, 9600);
  ASSERT_TRUE(port.ok()) << port.error();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  std::uint8_t buf[16];
  const auto start = std::chrono::steady_clock::now();
  auto n = (*port)->Read(buf, stop.get_token());
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // A later read with a fresh token waits for bytes again.
  pty.WriteMaster({0x42});
  auto next = (*port)->Read(buf, std::stop_token{});
  ASSERT_TRUE(next.ok()) << next.error();
  ASSERT_EQ(*next, 1u);
  EXPECT_EQ(buf[0], 0x42);
}

TEST(SerialPort, HangUpIsEndOfFile) {
  PtyPair pty;
  auto port = OpenSerialPort(pty.slave_path, 9600);
  ASSERT_TRUE(port.ok()) << port.error();
  pty.CloseMaster();
  std::uint8_t buf[16];
  auto n = (*port)->Read(buf, std::stop_token{});
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), kSerialEOF);
}

TEST(SerialPort, OpenErrorsNameThePath) {
  auto missing = OpenSerialPort("/dev/velkarin-no-such-port", 9600);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "open /dev/velkarin-no-such-port: No such file or directory");

  PtyPair pty;
  auto odd = OpenSerialPort(pty.slave_path, 12345);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), "open " + pty.slave_path + ": unsupported baud rate 12345");

  auto not_a_tty = OpenSerialPort("/dev/null", 9600);
  ASSERT_FALSE(not_a_tty.ok());
  EXPECT_NE(not_a_tty.error().find("/dev/null"), std::string::npos);
}

}  // namespace
}  // namespace velkarin::platform
