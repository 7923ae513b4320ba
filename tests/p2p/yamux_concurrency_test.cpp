// Two multiplexer sessions back to back, each one's output carried to the
// other's input by a pump task as a connection would carry it, with
// streams used from many tasks at once: transfers, windows that stall a
// writer, resets, deadlines and the session's end reaching blocked calls.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/virtual_time_base.h"
#include "platform/tcp_socket.h"
#include "p2p/yamux/session.h"

namespace velkarin::p2p::yamux_concurrency_test {
namespace {

constexpr base::Duration kPatience = 10 * base::kSecond;

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + seed + (i >> 12));
  return out;
}

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Everything up to the peer's end of the stream; empty with a failure
// when a read fails first.
Bytes ReadToEnd(ByteStream& stream, std::size_t chunk = 8192) {
  Bytes out;
  Bytes buffer(chunk);
  for (;;) {
    const auto read = stream.Read(buffer, {});
    if (!read.ok()) {
      ADD_FAILURE() << read.error();
      return {};
    }
    if (*read == 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
  }
}

// A dialler's and a listener's session joined by a pump task each way.
class SessionPair {
 public:
  enum Side { kDialler = 0, kListener = 1 };

  explicit SessionPair(base::TimeBase* dialler_time = nullptr)
      : sessions_{YamuxSession(YamuxRole::kDialler, SinkTo(kListener), HandlerOf(kDialler), {.time = dialler_time}),
                  YamuxSession(YamuxRole::kListener, SinkTo(kDialler), HandlerOf(kListener))} {
    for (const Side to : {kDialler, kListener}) {
      pumps_[to] = std::jthread([this, to](std::stop_token stop) { Pump(to, stop); });
    }
  }

  YamuxSession& session(Side side) { return sessions_[side]; }

  std::unique_ptr<YamuxStream> Open(Side side) {
    auto stream = sessions_[side].OpenStream();
    EXPECT_TRUE(stream.ok()) << stream.error();
    return stream.ok() ? std::move(*stream) : nullptr;
  }

  // The next stream the peer opened towards `side`, or null after a while.
  std::unique_ptr<YamuxStream> Accept(Side side) {
    auto stream = accepted_[side].ReceiveFor(base::RealTimeBase(), kPatience, {});
    EXPECT_TRUE(stream.has_value()) << "no inbound stream";
    return stream ? std::move(*stream) : nullptr;
  }

  // What either session refused of its input.
  std::vector<std::string> InputErrors() {
    std::lock_guard lock(mu_);
    return input_errors_;
  }

 private:
  YamuxSession::Sink SinkTo(Side to) {
    return [this, to](ByteView bytes) -> base::Status {
      if (!wires_[to].TrySend(Bytes(bytes.begin(), bytes.end()))) return base::MakeError("wire full");
      return {};
    };
  }

  YamuxSession::InboundHandler HandlerOf(Side side) {
    return [this, side](std::unique_ptr<YamuxStream> stream) {
      if (!accepted_[side].TrySend(std::move(stream))) ADD_FAILURE() << "too many inbound streams";
    };
  }

  void Pump(Side to, std::stop_token stop) {
    while (auto bytes = wires_[to].Receive(stop)) {
      if (const auto fed = sessions_[to].OnInput(*bytes); !fed.ok()) {
        std::lock_guard lock(mu_);
        input_errors_.push_back(fed.error());
      }
    }
  }

  std::mutex mu_;
  std::vector<std::string> input_errors_;
  std::array<base::Channel<Bytes>, 2> wires_{base::Channel<Bytes>(1 << 16), base::Channel<Bytes>(1 << 16)};
  std::array<base::Channel<std::unique_ptr<YamuxStream>>, 2> accepted_{
      base::Channel<std::unique_ptr<YamuxStream>>(1024), base::Channel<std::unique_ptr<YamuxStream>>(1024)};
  std::array<YamuxSession, 2> sessions_;
  std::array<std::jthread, 2> pumps_;  // last: they stop before the sessions go
};

TEST(P2pTransport, YamuxPairRequestAndAnswerEndWithFinBothWays) {
  for (const auto opener : {SessionPair::kDialler, SessionPair::kListener}) {
    SCOPED_TRACE(opener == SessionPair::kDialler ? "dialler opens" : "listener opens");
    const auto answerer = opener == SessionPair::kDialler ? SessionPair::kListener : SessionPair::kDialler;
    SessionPair pair;
    auto asking = pair.Open(opener);
    ASSERT_NE(asking, nullptr);
    ASSERT_TRUE(asking->Write(Text("request"), {}).ok());
    asking->CloseWrite();
    auto answering = pair.Accept(answerer);
    ASSERT_NE(answering, nullptr);
    EXPECT_EQ(answering->id(), asking->id());
    EXPECT_EQ(ReadToEnd(*answering), Text("request"));
    ASSERT_TRUE(answering->Write(Text("answer"), {}).ok());
    answering->CloseWrite();
    EXPECT_EQ(ReadToEnd(*asking), Text("answer"));
    EXPECT_TRUE(pair.InputErrors().empty());
  }
}

// Each stream's bytes go out and come back whole while many streams share
// the connection, each larger than a window in both directions.
TEST(P2pTransport, YamuxPairManyStreamsAtOnceKeepTheirBytesApart) {
  constexpr int kStreams = 16;
  constexpr std::size_t kSize = kYamuxInitialWindow + 40'000;
  SessionPair pair;
  std::jthread server([&] {
    std::vector<std::jthread> echoes;
    for (int i = 0; i < kStreams; ++i) {
      std::shared_ptr<YamuxStream> stream = pair.Accept(SessionPair::kListener);
      if (stream == nullptr) return;
      echoes.emplace_back([stream] {
        const Bytes received = ReadToEnd(*stream);
        EXPECT_TRUE(stream->Write(received, {}).ok());
        stream->CloseWrite();
      });
    }
  });
  std::vector<std::jthread> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&, i] {
      auto stream = pair.Open(SessionPair::kDialler);
      ASSERT_NE(stream, nullptr);
      const Bytes sent = Pattern(kSize, static_cast<std::uint8_t>(i));
      ASSERT_TRUE(stream->Write(sent, {}).ok());
      stream->CloseWrite();
      EXPECT_EQ(ReadToEnd(*stream), sent) << "stream " << stream->id();
    });
  }
  clients.clear();
  server.join();
  EXPECT_TRUE(pair.InputErrors().empty());
}

TEST(P2pTransport, YamuxPairTwoMebibytesArriveIntact) {
  constexpr std::size_t kSize = 2 * 1024 * 1024;
  SessionPair pair;
  const Bytes sent = Pattern(kSize, 5);
  auto writing = pair.Open(SessionPair::kDialler);
  ASSERT_NE(writing, nullptr);
  std::jthread writer([&] {
    // Pieces that never line up with the windows or the reader's buffer.
    for (std::size_t at = 0; at < kSize; at += 10'007) {
      const std::size_t n = std::min<std::size_t>(10'007, kSize - at);
      ASSERT_TRUE(writing->Write(ByteView(sent).subspan(at, n), {}).ok());
    }
    writing->CloseWrite();
  });
  auto reading = pair.Accept(SessionPair::kListener);
  ASSERT_NE(reading, nullptr);
  EXPECT_EQ(ReadToEnd(*reading, 3'001), sent);
  writer.join();
  EXPECT_TRUE(pair.InputErrors().empty());
}

// The dialler's clock is virtual: a writer waiting on its (far) deadline
// is a sleeper of it, which is how the test knows the writer has stalled.
TEST(P2pTransport, YamuxPairWriterStallsUntilTheReaderConsumes) {
  base::VirtualTimeBase time;
  SessionPair pair(&time);
  const Bytes sent = Pattern(4 * kYamuxInitialWindow, 9);
  auto writing = pair.Open(SessionPair::kDialler);
  ASSERT_NE(writing, nullptr);
  writing->SetWriteDeadline(base::kHour);
  std::jthread writer([&] {
    EXPECT_TRUE(writing->Write(sent, {}).ok());
    writing->CloseWrite();
  });
  auto reading = pair.Accept(SessionPair::kListener);
  ASSERT_NE(reading, nullptr);
  ASSERT_TRUE(time.WaitForSleepers(1)) << "the writer went on past the window with nothing read";
  EXPECT_EQ(ReadToEnd(*reading), sent);
  writer.join();
}

// A call that waits (a read for data, a write for window) ends when the
// peer resets the stream, when the session closes, or when its stop token
// fires.
TEST(P2pTransport, YamuxPairWaitingCallEndsOnResetCloseOrStop) {
  enum class Ending { kPeerReset, kSessionClose, kStop };
  struct Case {
    const char* name;
    bool write;
    Ending ending;
    const char* error;
  };
  const Case cases[] = {
      {"peer resets a read", false, Ending::kPeerReset, "stream reset"},
      {"peer resets a write", true, Ending::kPeerReset, "stream reset"},
      {"session closes under a read", false, Ending::kSessionClose, "session closed"},
      {"session closes under a write", true, Ending::kSessionClose, "session closed"},
      {"stop ends a read", false, Ending::kStop, "stream operation stopped"},
      {"stop ends a write", true, Ending::kStop, "stream operation stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::VirtualTimeBase time;
    SessionPair pair(&time);
    auto waiting = pair.Open(SessionPair::kDialler);
    ASSERT_NE(waiting, nullptr);
    waiting->SetReadDeadline(base::kHour);
    waiting->SetWriteDeadline(base::kHour);
    std::stop_source stop;
    std::jthread caller([&] {
      if (c.write) {
        const auto wrote = waiting->Write(Pattern(kYamuxInitialWindow + 1, 1), stop.get_token());
        ASSERT_FALSE(wrote.ok());
        EXPECT_EQ(wrote.error(), c.error);
        return;
      }
      Bytes buffer(16);
      const auto read = waiting->Read(buffer, stop.get_token());
      ASSERT_FALSE(read.ok()) << *read << " bytes read";
      EXPECT_EQ(read.error(), c.error);
    });
    auto other = pair.Accept(SessionPair::kListener);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(time.WaitForSleepers(1));
    switch (c.ending) {
      case Ending::kPeerReset:
        other->Reset();
        break;
      case Ending::kSessionClose:
        pair.session(SessionPair::kDialler).Close();
        break;
      case Ending::kStop:
        stop.request_stop();
        break;
    }
    caller.join();
  }
}

TEST(P2pTransport, YamuxPairReadDeadlineOnTheVirtualClock) {
  base::VirtualTimeBase time;
  SessionPair pair(&time);
  auto reading = pair.Open(SessionPair::kDialler);
  ASSERT_NE(reading, nullptr);
  auto writing = pair.Accept(SessionPair::kListener);
  ASSERT_NE(writing, nullptr);
  Bytes buffer(16);

  reading->SetReadDeadline(5 * base::kSecond);
  std::jthread timed_out([&] {
    const auto read = reading->Read(buffer, {});
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), platform::kTcpTimeout);
  });
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(5 * base::kSecond - base::kNanosecond);
  EXPECT_EQ(time.Sleepers(), 1u) << "not due yet";
  time.Advance(base::kNanosecond);
  timed_out.join();

  // A deadline moved earlier reaches the read already waiting.
  reading->SetReadDeadline(time.Monotonic() + base::kMinute);
  std::jthread moved([&] {
    const auto read = reading->Read(buffer, {});
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), platform::kTcpTimeout);
  });
  ASSERT_TRUE(time.WaitForSleepers(1));
  reading->SetReadDeadline(time.Monotonic());
  moved.join();

  // The stream is still whole once the deadline is lifted.
  reading->SetReadDeadline(kNoYamuxDeadline);
  ASSERT_TRUE(writing->Write(Text("late"), {}).ok());
  writing->CloseWrite();
  EXPECT_EQ(ReadToEnd(*reading), Text("late"));
}

}  // namespace
}  // namespace velkarin::p2p::yamux_concurrency_test
