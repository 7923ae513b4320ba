// The socket's receive buffers: a buffer goes back to its pool when the
// datagram holding it is done with, and is used again; a copy is a buffer
// of its own; a pool that has none ready makes one, and keeps no more than
// it was told to when they come back.
#include <gtest/gtest.h>

#include <vector>

#include "ptp/sockets/message_data.h"
#include "ptp/sockets/receive_buffers.h"

namespace velkarin::ptp {
namespace {

std::vector<std::uint8_t> Bytes(std::uint8_t first, std::size_t n = 44) {
  std::vector<std::uint8_t> b(n, 0);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

TEST(ReceiveBuffers, ABufferDoneWithIsUsedAgain) {
  auto pool = ReceiveBuffers::Make(4);
  const auto a = Bytes(1), b = Bytes(2, 60);
  const std::uint8_t* first = nullptr;
  {
    ReadBuffer buffer;
    pool->Fill(buffer, a);
    EXPECT_EQ(buffer.Data, a);
    EXPECT_EQ(buffer.BytesRead, a.size());
    first = buffer.Data.data();
    EXPECT_EQ(pool->Ready(), 0u);
  }
  EXPECT_EQ(pool->Ready(), 1u);
  ReadBuffer again;
  pool->Fill(again, b);
  EXPECT_EQ(again.Data, b);
  EXPECT_EQ(again.Data.data(), first);
  EXPECT_EQ(pool->Made(), 1u);
  // Filled anew, the buffer it held goes back first and is taken again.
  pool->Fill(again, a);
  EXPECT_EQ(again.Data, a);
  EXPECT_EQ(pool->Made(), 1u);
}

// What happens to the pooled buffer of `held` for each way of being done
// with it, and whether the other buffer keeps its bytes.
TEST(ReceiveBuffers, CopiesAreTheirOwnAndMovesCarryTheBuffer) {
  const auto a = Bytes(1);
  struct Case {
    const char* what;
    void (*act)(ReadBuffer& held, ReadBuffer& other);
    std::size_t ready;              // pooled buffers back afterwards
    std::vector<std::uint8_t> other;  // what `other` holds afterwards
  };
  const std::vector<Case> cases = {
      {"copied, then written to: the pooled one keeps its bytes",
       [](ReadBuffer& held, ReadBuffer& other) {
         other = held;
         other.Data[0] = 0xFF;
         EXPECT_EQ(held.Data[0], 1);
       },
       1, [] { auto c = Bytes(1); c[0] = 0xFF; return c; }()},
      {"copied, then destroyed: the copy stays",
       [](ReadBuffer& held, ReadBuffer& other) {
         other = held;
         held = ReadBuffer();
       },
       1, a},
      {"moved: the buffer travels and comes back once",
       [](ReadBuffer& held, ReadBuffer& other) {
         other = std::move(held);
         ReadBuffer moved_again(std::move(other));
         EXPECT_EQ(moved_again.Data, Bytes(1));
       },
       1, {}},
      {"replaced by a plain vector: nothing small is kept",
       [](ReadBuffer& held, ReadBuffer&) { held.Data = std::vector<std::uint8_t>{1}; },
       0, {}},
  };
  for (const Case& c : cases) {
    auto pool = ReceiveBuffers::Make(4);
    {
      ReadBuffer held, other;
      pool->Fill(held, a);
      c.act(held, other);
      EXPECT_EQ(other.Data, c.other) << c.what;
    }
    EXPECT_EQ(pool->Ready(), c.ready) << c.what;
    EXPECT_EQ(pool->Made(), 1u) << c.what;
  }
}

TEST(ReceiveBuffers, AnEmptyPoolMakesBuffersAndKeepsOnlyItsShare) {
  auto pool = ReceiveBuffers::Make(2);
  std::vector<ReadBuffer> held(5);
  for (std::size_t i = 0; i < held.size(); ++i) pool->Fill(held[i], Bytes(static_cast<std::uint8_t>(i)));
  EXPECT_EQ(pool->Made(), 5u);
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].Data, Bytes(static_cast<std::uint8_t>(i))) << i;
  held.clear();
  EXPECT_EQ(pool->Ready(), 2u);
}

TEST(ReceiveBuffers, ABufferOutlivesItsPoolsOwner) {
  ReadBuffer kept;
  {
    auto pool = ReceiveBuffers::Make(2);
    pool->Fill(kept, Bytes(3));
  }
  EXPECT_EQ(kept.Data, Bytes(3));  // the pool lives on until the buffer is done
}

}  // namespace
}  // namespace velkarin::ptp
