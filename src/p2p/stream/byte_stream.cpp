#include "p2p/stream/byte_stream.h"

namespace velkarin::p2p {

base::Status ReadExactly(ByteStream& stream, std::span<std::uint8_t> buffer, std::stop_token stop) {
  while (!buffer.empty()) {
    const auto read = stream.Read(buffer, stop);
    if (!read.ok()) return base::MakeError(read.error());
    if (*read == 0) return base::MakeError("unexpected end of stream");
    buffer = buffer.subspan(*read);
  }
  return {};
}

}  // namespace velkarin::p2p
