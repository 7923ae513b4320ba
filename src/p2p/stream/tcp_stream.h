#pragma once
// A TCP connection as a byte stream, and an in-memory pair of them for
// tests of the layers above.
#include <memory>
#include <utility>

#include "p2p/stream/byte_stream.h"
#include "platform/tcp_socket.h"

namespace velkarin::p2p {

std::unique_ptr<ByteStream> TcpByteStream(std::unique_ptr<platform::TcpConnection> connection);

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> MakeMemoryStreamPair();

}  // namespace velkarin::p2p
