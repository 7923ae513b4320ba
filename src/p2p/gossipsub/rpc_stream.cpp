/*
 * Frames RPCs as a varint length and a body. Reading waits for the first byte under the caller's
 * idle deadline, then completes length and body under a frame deadline; writing sends both from
 * one buffer. No state is kept between calls.
 */
#include "p2p/gossipsub/rpc_stream.h"

#include <chrono>
#include <string>

#include "p2p/codec/varint.h"

namespace velkarin::p2p::gossipsub {
namespace {

// Time for the rest of a frame once its first byte has come, and for a
// whole frame to be written.
constexpr auto kFrameTimeout = std::chrono::seconds(30);

StreamDeadline FrameDeadline() { return std::chrono::steady_clock::now() + kFrameTimeout; }

// The frame's length, whose first byte is already read.
base::Result<std::size_t> ReadLength(Stream& stream, std::uint8_t first, std::stop_token stop) {
  UvarintDecoder decoder;
  auto state = decoder.Feed(first);
  // One byte at a time, so no body byte is consumed here: 300 arrives as 0xAC 0x02, the first
  // asking for more, the second completing it.
  while (state == UvarintDecoder::State::kNeedMore) {
    std::uint8_t byte = 0;
    if (auto read = ReadExactly(stream, {&byte, 1}, stop); !read.ok()) return base::MakeError(read.error());
    state = decoder.Feed(byte);
  }
  if (state == UvarintDecoder::State::kFailed) return base::MakeError("malformed rpc length");
  // Checked before the caller allocates the body; exactly 1048576 still passes.
  if (decoder.value() > kMaxRpcBytes) return base::MakeError("rpc too large");
  return static_cast<std::size_t>(decoder.value());
}

}  // namespace

base::Result<Bytes> ReadRpc(Stream& stream, std::stop_token stop, StreamDeadline idle_deadline) {
  std::uint8_t first = 0;
  stream.SetReadDeadline(idle_deadline);
  auto read = stream.Read({&first, 1}, stop);
  if (!read.ok()) return base::MakeError(read.error());
  if (*read == 0) return base::MakeError(std::string(kEndOfStream));
  // One deadline covers the rest of the length and the whole body, so a peer sending slowly cannot
  // extend it byte by byte.
  stream.SetReadDeadline(FrameDeadline());
  auto length = ReadLength(stream, first, stop);
  if (!length.ok()) return base::MakeError(length.error());
  Bytes rpc(*length);
  if (auto body = ReadExactly(stream, rpc, stop); !body.ok()) return base::MakeError(body.error());
  return rpc;
}

base::Status WriteRpc(Stream& stream, ByteView rpc, std::stop_token stop) {
  Bytes frame;
  frame.reserve(rpc.size() + kMaxUvarintBytes);
  AppendUvarint(frame, rpc.size());
  frame.insert(frame.end(), rpc.begin(), rpc.end());
  stream.SetWriteDeadline(FrameDeadline());
  return stream.Write(frame, stop);
}

}  // namespace velkarin::p2p::gossipsub
