#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fixtures/serial/pty_pair.h"
#include "platform/serial_port.h"

namespace velkarin::platform {
namespace {

// Frames written by several tasks at once reach the line whole, never
// interleaved, while one task reads.
TEST(SerialPortConcurrency, WritersNeverInterleaveFrames) {
  fixtures::PtyPair pty;
  auto opened = OpenSerialPort(pty.slave_path, 115200);
  ASSERT_TRUE(opened.ok()) << opened.error();
  SerialPort& port = **opened;

  constexpr int kWriters = 4;
  constexpr int kFrames = 100;
  constexpr std::size_t kFrameSize = 300;
  std::vector<std::uint8_t> line;
  std::jthread drain([&] { line = pty.ReadMaster(kWriters * kFrames * kFrameSize); });
  std::stop_source stop;
  std::jthread reader([&] {
    std::uint8_t buf[16];
    while (!stop.stop_requested()) (void)port.Read(buf, stop.get_token());
  });
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&port, w] {
        const std::vector<std::uint8_t> frame(kFrameSize, static_cast<std::uint8_t>('A' + w));
        for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(port.Write(frame).ok());
      });
    }
  }
  drain.join();
  stop.request_stop();
  reader.join();

  ASSERT_EQ(line.size(), kWriters * kFrames * kFrameSize);
  for (std::size_t f = 0; f < line.size(); f += kFrameSize) {
    for (std::size_t i = 1; i < kFrameSize; ++i) ASSERT_EQ(line[f + i], line[f]) << "frame at " << f;
  }
}

}  // namespace
}  // namespace velkarin::platform
