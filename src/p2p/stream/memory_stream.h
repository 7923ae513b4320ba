#pragma once
// Two connected in-memory byte streams, for tests of the layers above a
// connection: what one end writes the other reads, in order.
#include <memory>
#include <utility>

#include "p2p/stream/byte_stream.h"

namespace velkarin::p2p {

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> MakeMemoryStreamPair();

}  // namespace velkarin::p2p
