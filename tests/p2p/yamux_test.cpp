// The multiplexer session against a peer the test plays frame by frame:
// the frame codec, what the session answers and when, its windows to the
// byte, and the violations that end it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/virtual_time_base.h"
#include "p2p/yamux/frame.h"
#include "p2p/yamux/session.h"

namespace velkarin::p2p::yamux_test {
namespace {

// One frame as TakeSent decodes it. The payload is filled for data frames; for the other types the
// header's length field is itself the value (a window delta, a ping value, a go-away code) and the
// payload stays empty.
struct Frame {
  YamuxHeader header;
  Bytes payload;
};

// Writes the header as given and does not check its length against the payload. The violation
// cases rely on that to announce a payload that never follows.
Bytes Encode(const YamuxHeader& h, ByteView payload = {}) {
  const auto header = EncodeYamuxHeader(h);
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The length field is taken from the payload, so a frame built here is consistent. A test that
// needs a false length calls Encode directly.
Bytes Data(std::uint32_t id, std::uint16_t flags, ByteView payload) {
  return Encode({YamuxType::kData, flags, id, static_cast<std::uint32_t>(payload.size())}, payload);
}

// The delta travels in the length field. With the default of 0 the frame grants nothing and just
// carries its flags, such as a SYN, FIN or RST without data.
Bytes Window(std::uint32_t id, std::uint16_t flags, std::uint32_t delta = 0) {
  return Encode({YamuxType::kWindowUpdate, flags, id, delta});
}

// Pings belong to the session, hence stream ID 0, and their value also travels in the length
// field.
Bytes Ping(std::uint16_t flags, std::uint32_t value) { return Encode({YamuxType::kPing, flags, 0, value}); }

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The byte at position p is p * 7 + 3 modulo 256, and since 7 is odd the bytes repeat only every
// 256 positions, so lost, doubled or reordered data shows in a comparison. The offset continues an
// earlier pattern: Pattern(1000) followed by Pattern(24, 1000) equals Pattern(1024).
Bytes Pattern(std::size_t size, std::size_t offset = 0) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 7 + 3);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The session under test, with the test as its peer: bytes go in through
// Feed, and what the session sent is decoded by TakeSent.
class RawPeer {
 public:
  // The sink records the bytes and reports success each time, so a session in these tests never
  // meets a failing transport. The second callback takes ownership of each stream the peer opens
  // and queues it for TakeInbound.
  explicit RawPeer(YamuxRole role, YamuxOptions options = {})
      : session_(
            role,
            [this](ByteView bytes) {
              // The writer test calls Write on a second thread while the test thread empties the
              // buffer, so both sides take the lock.
              std::lock_guard lock(mu_);
              sent_.insert(sent_.end(), bytes.begin(), bytes.end());
              return base::Status{};
            },
            [this](std::unique_ptr<YamuxStream> stream) { inbound_.push_back(std::move(stream)); }, options) {}

  YamuxSession& session() { return session_; }
  base::Status Feed(ByteView bytes) { return session_.OnInput(bytes); }
  // The ASSERT returns from this helper and not from the test that called it: a refused input is
  // reported, and the test goes on.
  void FeedOk(ByteView bytes) {
    const auto fed = Feed(bytes);
    ASSERT_TRUE(fed.ok()) << fed.error();
  }

  // Decodes and removes what was sent since the last call, so each test step sees just the frames
  // it caused. The bytes are expected to hold whole frames; a header that does not decode ends the
  // loop, as there is then no length to step by.
  std::vector<Frame> TakeSent() {
    std::lock_guard lock(mu_);
    std::vector<Frame> frames;
    ByteView rest = sent_;
    while (!rest.empty()) {
      const auto header = DecodeYamuxHeader(rest);
      EXPECT_TRUE(header.ok()) << header.error();
      if (!header.ok()) break;
      rest = rest.subspan(kYamuxHeaderSize);
      // Only a data frame is followed by bytes. Taking the length of a ping with value 0xDEADBEEF
      // for a payload size would run far past the buffer.
      const std::size_t size = header->type == YamuxType::kData ? header->length : 0;
      EXPECT_LE(size, rest.size());
      frames.push_back({*header, Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(size))});
      rest = rest.subspan(size);
    }
    // Cleared only now, because rest is a view into sent_. The frames hold copies of their
    // payloads and outlive it.
    sent_.clear();
    return frames;
  }

  // Data bytes sent on the stream, in order, since the last TakeSent.
  Bytes SentData(std::uint32_t id) {
    Bytes out;
    for (const auto& f : TakeSent()) {
      // Frames of other types or streams are lost here, since TakeSent has already emptied the
      // buffer. A test that also checks those must call TakeSent itself.
      if (f.header.type == YamuxType::kData && f.header.stream_id == id) {
        out.insert(out.end(), f.payload.begin(), f.payload.end());
      }
    }
    return out;
  }

  // Hands over the oldest stream not yet taken, in the order the peer opened them, or null if
  // there is none.
  std::unique_ptr<YamuxStream> TakeInbound() {
    if (inbound_.empty()) return nullptr;
    auto stream = std::move(inbound_.front());
    inbound_.erase(inbound_.begin());
    return stream;
  }
  // Counts the streams still queued, not the ones open: a stream handed out by TakeInbound no
  // longer counts.
  std::size_t InboundCount() const { return inbound_.size(); }

 private:
  std::mutex mu_;
  Bytes sent_;
  std::vector<std::unique_ptr<YamuxStream>> inbound_;
  YamuxSession session_;  // last: its sink and handler use the members above
};

// Does a single read and folds its three outcomes into one string: the data, an empty string at
// the end of the stream, or "error: " and the message. Tests can so compare any outcome in one
// line.
std::string ReadSome(YamuxStream& stream, std::size_t max = 4096) {
  Bytes buffer(max);
  const auto read = stream.Read(buffer, {});
  if (!read.ok()) return "error: " + read.error();
  return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
}

// Reads on until count bytes have come, for data larger than one read may return. A failure is
// reported but does not stop the test.
Bytes ReadExactBytes(YamuxStream& stream, std::size_t count) {
  Bytes out(count);
  const auto read = ReadExactly(stream, out, {});
  EXPECT_TRUE(read.ok()) << read.error();
  return out;
}

// --- the frame codec -------------------------------------------------------

TEST(P2pTransport, YamuxHeaderIsTwelveBigEndianBytesAndDecodesBack) {
  // The bytes are version 0, type 1, then two bytes of flags (SYN 1 and RST 8 give 0x0009), four
  // of stream ID and four of length. The ID and length have distinct bytes, so a wrong byte order
  // cannot pass.
  const YamuxHeader header{YamuxType::kWindowUpdate, kYamuxSyn | kYamuxRst, 0x01020304, 0xA0B0C0D0};
  const auto bytes = EncodeYamuxHeader(header);
  const std::array<std::uint8_t, kYamuxHeaderSize> expected = {0x00, 0x01, 0x00, 0x09, 0x01, 0x02,
                                                               0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(bytes, expected);

  // These take the ID and length to their 32-bit extremes. The codec only carries the fields;
  // whether a frame makes sense on its stream is for the session to judge.
  const YamuxHeader round_trips[] = {
      {YamuxType::kData, 0, 1, 0},
      {YamuxType::kData, kYamuxFin, 0xFFFFFFFF, kYamuxInitialWindow},
      {YamuxType::kWindowUpdate, kYamuxAck, 2, 0xFFFFFFFF},
      {YamuxType::kPing, kYamuxSyn, 0, 0x7FFFFFFF},
      {YamuxType::kGoAway, 0, 0, static_cast<std::uint32_t>(YamuxGoAwayCode::kInternalError)},
      {YamuxType::kData, 0xFFF0, 3, 5},  // unknown flag bits are kept
  };
  for (const auto& h : round_trips) {
    const auto encoded = EncodeYamuxHeader(h);
    const auto decoded = DecodeYamuxHeader(encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, h);
  }
}

TEST(P2pTransport, YamuxHeaderDecodeRefusesShortUnknownVersionAndType) {
  struct Case {
    Bytes bytes;
    const char* error;
  };
  // A valid frame is the base for each case, so one changed byte or one missing byte is the sole
  // reason for the refusal.
  const auto valid = EncodeYamuxHeader({YamuxType::kGoAway, 0, 0, 0});
  Bytes version(valid.begin(), valid.end());
  version[0] = 1;
  Bytes type(valid.begin(), valid.end());
  type[1] = 4;
  // One byte short of twelve and no bytes at all give the same error. Type 4 is the first value
  // after the four known types.
  const Case cases[] = {
      {Bytes(valid.begin(), valid.end() - 1), "yamux header truncated"},
      {{}, "yamux header truncated"},
      {version, "unsupported yamux version 1"},
      {type, "unknown yamux frame type 4"},
  };
  for (const auto& c : cases) {
    const auto decoded = DecodeYamuxHeader(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.error;
    EXPECT_EQ(decoded.error(), c.error);
  }
}

// --- opening, accepting, ending streams ------------------------------------

TEST(P2pTransport, YamuxStreamsOpenWithSynOnIdsOfTheSessionsRole) {
  struct Case {
    YamuxRole role;
    std::vector<std::uint32_t> ids;
  };
  // The dialler takes odd IDs and the listener even ones, each going up by two, so both sides can
  // open streams at the same moment without choosing the same ID.
  for (const auto& c : {Case{YamuxRole::kDialler, {1, 3, 5}}, Case{YamuxRole::kListener, {2, 4, 6}}}) {
    RawPeer peer(c.role);
    std::vector<std::unique_ptr<YamuxStream>> streams;
    for (const auto id : c.ids) {
      auto stream = peer.session().OpenStream();
      ASSERT_TRUE(stream.ok()) << stream.error();
      EXPECT_EQ((*stream)->id(), id);
      const auto sent = peer.TakeSent();
      ASSERT_EQ(sent.size(), 1u);
      // The SYN goes out on opening, before any write, in a window update whose delta of 0 leaves
      // the initial window as it is.
      EXPECT_EQ(sent[0].header, (YamuxHeader{YamuxType::kWindowUpdate, kYamuxSyn, id, 0}));
      // The handles are kept until the case ends, so that no stream is destroyed within the loop,
      // where a closing frame could upset the count of one frame per opening.
      streams.push_back(std::move(*stream));
    }
  }
}

TEST(P2pTransport, YamuxInboundStreamIsAcceptedByOurFirstFrameOnIt) {
  struct Case {
    const char* name;
    void (*first)(YamuxStream&);
    YamuxType type;
    std::uint16_t flags;
  };
  // The ACK has no frame of its own but rides on the first one we send. That is a data frame for a
  // write, or a window update with ACK and FIN together if we end writing without having written.
  const Case cases[] = {
      {"a write", [](YamuxStream& s) { ASSERT_TRUE(s.Write(Text("a"), {}).ok()); }, YamuxType::kData, kYamuxAck},
      {"the end of writing", [](YamuxStream& s) { s.CloseWrite(); }, YamuxType::kWindowUpdate, kYamuxAck | kYamuxFin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(YamuxRole::kDialler);
    peer.FeedOk(Data(2, kYamuxSyn, Text("hello")));
    auto stream = peer.TakeInbound();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->id(), 2u);
    EXPECT_EQ(ReadSome(*stream), "hello");
    EXPECT_TRUE(peer.TakeSent().empty()) << "nothing is sent before the application answers";
    c.first(*stream);
    auto sent = peer.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.type, c.type);
    EXPECT_EQ(sent[0].header.flags, c.flags);
    // Also works in the second case: our writing has ended but the peer's has not, so there is
    // still a stream to reset. The flags must be RST alone, which shows that the ACK went out
    // once.
    stream->Reset();
    sent = peer.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.flags, kYamuxRst) << "later frames carry no ACK";
  }
}

// The parser takes its input in chunks of any size; the outcome is the same.
TEST(P2pTransport, YamuxFramesSplitAnywhereReadTheSame) {
  // Two streams and a ping are interleaved, 1384 bytes in all, so the parser must keep a partial
  // frame of one stream apart from the next frame. The last frame continues the pattern of stream
  // 2 and ends it.
  const Bytes input = Concat({Window(2, kYamuxSyn), Data(2, 0, Pattern(1000)), Ping(kYamuxSyn, 77),
                              Data(4, kYamuxSyn, Pattern(300, 1000)), Data(2, kYamuxFin, Pattern(24, 1000))});
  // Chunks of 1 and 5 cut through the twelve-byte headers; 13 takes in a whole header and the
  // first byte after it; the last size delivers everything in one call.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{13}, input.size()}) {
    SCOPED_TRACE(chunk);
    RawPeer peer(YamuxRole::kDialler);
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      // The last chunk may be shorter: in steps of 13, the 1384 bytes leave 6 at the end.
      peer.FeedOk(ByteView(input).subspan(at, std::min(chunk, input.size() - at)));
    }
    auto first = peer.TakeInbound();
    auto second = peer.TakeInbound();
    // Streams are handed out in order of opening, so a second one implies the first.
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ReadExactBytes(*first, 1024), Concat({Pattern(1000), Pattern(24, 1000)}));
    EXPECT_EQ(ReadSome(*first), "");
    EXPECT_EQ(ReadExactBytes(*second, 300), Pattern(300, 1000));
    const auto sent = peer.TakeSent();
    // The 1324 bytes read are far less than half a window, so no window update joins the answer to
    // the ping.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header, (YamuxHeader{YamuxType::kPing, kYamuxAck, 0, 77}));
  }
}

TEST(P2pTransport, YamuxPeersFinEndsReadsAfterItsDataWhileWritingGoesOn) {
  RawPeer peer(YamuxRole::kListener);
  // One frame opens the stream, delivers seven bytes and ends the peer's half. The data must be
  // read before the end shows.
  peer.FeedOk(Data(1, kYamuxSyn | kYamuxFin, Text("request")));
  auto stream = peer.TakeInbound();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadSome(*stream), "request");
  EXPECT_EQ(ReadSome(*stream), "");
  EXPECT_EQ(ReadSome(*stream), "") << "the end reads again";
  ASSERT_TRUE(stream->Write(Text("answer"), {}).ok());
  stream->CloseWrite();
  const auto sent = peer.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, Text("answer"));
  EXPECT_TRUE(sent[1].header.Has(kYamuxFin));
  const auto write = stream->Write(Text("more"), {});
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), "stream closed for writing");
  // Both halves ended: the session forgot the stream, and data for it now
  // is data for an unknown stream.
  peer.FeedOk(Data(1, 0, Text("late")));
  // The answer is a reset and the session lives on. Had our half still been open, the same data
  // would have been a violation that ends the session, as the case "data after the peer's FIN"
  // shows.
  const auto answer = peer.TakeSent();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].header, (YamuxHeader{YamuxType::kWindowUpdate, kYamuxRst, 1, 0}));
}

TEST(P2pTransport, YamuxResetFailsBothDirectionsWhicheverSideSendsIt) {
  for (const bool by_peer : {true, false}) {
    SCOPED_TRACE(by_peer ? "peer resets" : "we reset");
    RawPeer peer(YamuxRole::kListener);
    peer.FeedOk(Data(1, kYamuxSyn, Text("dropped by the reset")));
    auto stream = peer.TakeInbound();
    ASSERT_NE(stream, nullptr);
    // A reset from the peer is not answered with one of ours; a reset by us sends exactly one
    // frame.
    if (by_peer) {
      peer.FeedOk(Window(1, kYamuxRst));
      EXPECT_TRUE(peer.TakeSent().empty());
    } else {
      stream->Reset();
      const auto sent = peer.TakeSent();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].header, (YamuxHeader{YamuxType::kWindowUpdate, kYamuxRst, 1, 0}));
    }
    // The text that arrived before the reset is lost, unlike at the close of a session, where data
    // already received can still be read.
    EXPECT_EQ(ReadSome(*stream), "error: stream reset");
    const auto write = stream->Write(Text("x"), {});
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error(), "stream reset");
    // Drops the handle, which must not send anything for a stream that is already gone.
    stream.reset();
    EXPECT_TRUE(peer.TakeSent().empty()) << "a reset stream is not closed again";
  }
}

// A handler that closes a stream before reading it all still gives the
// peer its window back, so the peer's writer does not stall.
TEST(P2pTransport, YamuxDataArrivingAfterCloseIsDroppedAndItsWindowGivenBack) {
  RawPeer peer(YamuxRole::kListener);
  peer.FeedOk(Data(1, kYamuxSyn, Pattern(100'000)));
  auto stream = peer.TakeInbound();
  ASSERT_NE(stream, nullptr);
  stream->Close();
  // Closing discards 100,000 unread bytes, yet the only frame is the ACK with FIN: that is less
  // than half of the 262,144-byte window, so no update is due yet.
  auto sent = peer.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.flags, kYamuxAck | kYamuxFin);
  EXPECT_EQ(ReadSome(*stream), "error: stream closed");
  // Dropped bytes count as read. This brings them from 100,000 to 200,000, past the half of
  // 131,072, and the whole sum is given back in one update. The peer then has a full window again,
  // which the last feed uses up to the byte.
  peer.FeedOk(Data(1, 0, Pattern(100'000)));
  sent = peer.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header, (YamuxHeader{YamuxType::kWindowUpdate, 0, 1, 200'000}));
  peer.FeedOk(Data(1, 0, Pattern(kYamuxInitialWindow)));  // the whole window again
}

// --- windows ---------------------------------------------------------------

// The peer may send exactly one window ahead of the reader; each half
// window read is given back at once.
TEST(P2pTransport, YamuxReaderRestoresThePeersWindowOnceHalfIsRead) {
  constexpr std::uint32_t kHalf = kYamuxInitialWindow / 2;
  RawPeer peer(YamuxRole::kListener);
  peer.FeedOk(Data(1, kYamuxSyn, Pattern(kYamuxInitialWindow)));
  auto stream = peer.TakeInbound();
  ASSERT_NE(stream, nullptr);
  // One byte short of half a window, so nothing is given back yet; the next single byte tips it.
  EXPECT_EQ(ReadExactBytes(*stream, kHalf - 1), Pattern(kHalf - 1));
  EXPECT_TRUE(peer.TakeSent().empty());
  EXPECT_EQ(ReadExactBytes(*stream, 1), Pattern(1, kHalf - 1));
  const auto sent = peer.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  // The update grants the whole half, not just the last byte read. It is also our first frame on
  // the peer's stream and so carries the ACK.
  EXPECT_EQ(sent[0].header, (YamuxHeader{YamuxType::kWindowUpdate, kYamuxAck, 1, kHalf}));

  // Half a window is still unread and half was just granted, so this fills the window exactly, and
  // the single byte after it is one too many.
  peer.FeedOk(Data(1, 0, Pattern(kHalf, kYamuxInitialWindow)));
  const auto over = peer.Feed(Data(1, 0, Pattern(1)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "yamux data beyond the receive window of stream 1");
  // What arrived within the window is still there to read.
  EXPECT_EQ(ReadExactBytes(*stream, kYamuxInitialWindow), Pattern(kYamuxInitialWindow, kHalf));
}

// A writer sends up to the peer's window exactly, waits, and goes on by as
// much as each window update allows; a window the peer grew on opening
// counts from the start.
TEST(P2pTransport, YamuxWriterSendsExactlyThePeersWindowAndWaitsForItsUpdates) {
  struct Case {
    const char* name;
    bool peer_opens;
    std::uint32_t growth;  // sent by the peer with its SYN
  };
  const Case cases[] = {
      {"our stream, the initial window", false, 0},
      {"the peer's stream, grown on opening", true, kYamuxInitialWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session takes its time from this clock, so the write deadline passes only if the test
    // advances it.
    base::VirtualTimeBase time;
    RawPeer peer(YamuxRole::kDialler, {.time = &time});
    std::unique_ptr<YamuxStream> stream;
    if (c.peer_opens) {
      // The delta in the SYN frame adds to the initial window, so this stream may send two windows
      // before it must wait.
      peer.FeedOk(Window(2, kYamuxSyn, c.growth));
      stream = peer.TakeInbound();
    } else {
      stream = std::move(peer.session().OpenStream().value());
    }
    ASSERT_NE(stream, nullptr);
    peer.TakeSent();
    const std::size_t window = kYamuxInitialWindow + c.growth;
    // The excess of 30,000 bytes makes the writer stop twice: after the full window, and again
    // after an update of 10,000 that still leaves 20,000 unsent.
    const Bytes message = Pattern(window + 30'000);
    // A deadline the test never reaches makes the blocked writer a sleeper
    // of the virtual clock, so the test knows when it waits.
    stream->SetWriteDeadline(base::kHour);
    // Write blocks while the window is used up, so it needs a thread of its own while the test
    // thread plays the peer.
    std::jthread writer([&] { EXPECT_TRUE(stream->Write(message, {}).ok()); });

    // Once the writer sleeps, it has sent all that the window allows, so the byte count below is
    // final and not a snapshot of a write in progress.
    ASSERT_TRUE(time.WaitForSleepers(1));
    Bytes received = peer.SentData(stream->id());
    EXPECT_EQ(received.size(), window);
    peer.FeedOk(Window(stream->id(), 0, 10'000));
    ASSERT_TRUE(time.WaitForSleepers(1));
    const Bytes more = peer.SentData(stream->id());
    EXPECT_EQ(more.size(), 10'000u);
    received.insert(received.end(), more.begin(), more.end());
    // Far more than the 20,000 bytes left, so the writer finishes without waiting again.
    peer.FeedOk(Window(stream->id(), 0, kYamuxInitialWindow));
    if (HasFailure()) time.Advance(base::kHour);  // a writer that missed its update times out
    // The rest is collected only after the join, when Write has returned and nothing more can be
    // added.
    writer.join();
    const Bytes rest = peer.SentData(stream->id());
    received.insert(received.end(), rest.begin(), rest.end());
    // Comparing the joined parts shows that no byte was lost or repeated at the two stops.
    EXPECT_EQ(received, message);
  }
}

// --- session frames ----------------------------------------------------------

TEST(P2pTransport, YamuxPingWithSynIsAnsweredWithAckAndTheSameValue) {
  RawPeer peer(YamuxRole::kListener);
  peer.FeedOk(Ping(kYamuxSyn, 0xDEADBEEF));
  auto sent = peer.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header, (YamuxHeader{YamuxType::kPing, kYamuxAck, 0, 0xDEADBEEF}));
  // This session never sent a ping, so the value matches nothing; the frame is accepted and has no
  // effect.
  peer.FeedOk(Ping(kYamuxAck, 5));
  EXPECT_TRUE(peer.TakeSent().empty()) << "an answer is not answered";
}

TEST(P2pTransport, YamuxFrameForAnUnknownStreamIsResetOrIgnored) {
  struct Case {
    const char* name;
    Bytes frame;
    bool reset;
  };
  // Data for an unknown stream is answered with a reset even when it is empty, unless the frame is
  // itself a reset. Window updates are ignored, with or without FIN.
  const Case cases[] = {
      {"data", Data(7, 0, Text("abc")), true},
      {"data with FIN", Data(7, kYamuxFin, Text("abc")), true},
      {"empty data", Data(7, 0, {}), true},
      {"data with RST", Data(7, kYamuxRst, Text("abc")), false},
      {"window update", Window(7, 0, 1000), false},
      {"window update with FIN", Window(7, kYamuxFin), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(YamuxRole::kListener);
    // The ping after it shows the payload was skipped and the session
    // still works.
    peer.FeedOk(Concat({c.frame, Ping(kYamuxSyn, 9)}));
    const auto sent = peer.TakeSent();
    // The answer to the ping is expected in both cases; a reset, if due, comes before it, in the
    // order of the input.
    ASSERT_EQ(sent.size(), c.reset ? 2u : 1u);
    if (c.reset) {
      EXPECT_EQ(sent[0].header, (YamuxHeader{YamuxType::kWindowUpdate, kYamuxRst, 7, 0}));
    }
    EXPECT_EQ(sent.back().header, (YamuxHeader{YamuxType::kPing, kYamuxAck, 0, 9}));
    // Without a SYN a frame opens nothing, even on an ID the peer has the right to use.
    EXPECT_EQ(peer.InboundCount(), 0u);
  }
}

// Beyond the limit a new inbound stream is reset at once. A stream keeps
// its place until it has ended both ways or was reset, by either side.
TEST(P2pTransport, YamuxInboundStreamsBeyondTheLimitAreResetAtOnce) {
  struct Case {
    const char* name;
    void (*end)(RawPeer&, YamuxStream&);
  };
  // Each way of ending acts on stream 2, the first one taken below, and must free its place.
  const Case cases[] = {
      {"the peer's FIN, then ours",
       [](RawPeer& peer, YamuxStream& stream) {
         peer.FeedOk(Window(2, kYamuxFin));
         stream.Close();
       }},
      {"our FIN, then the peer's",
       [](RawPeer& peer, YamuxStream& stream) {
         stream.Close();
         peer.FeedOk(Window(2, kYamuxFin));
       }},
      {"the peer's reset", [](RawPeer& peer, YamuxStream&) { peer.FeedOk(Window(2, kYamuxRst)); }},
      {"our reset", [](RawPeer&, YamuxStream& stream) { stream.Reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(YamuxRole::kDialler, {.max_inbound_streams = 2});
    // Streams 2 and 4 fill the limit of two. Stream 6 is refused together with its payload, which
    // must be skipped without failing the session.
    peer.FeedOk(Concat({Window(2, kYamuxSyn), Window(4, kYamuxSyn), Data(6, kYamuxSyn, Text("refused"))}));
    EXPECT_EQ(peer.InboundCount(), 2u);
    auto sent = peer.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header, (YamuxHeader{YamuxType::kWindowUpdate, kYamuxRst, 6, 0}));
    // Our own streams do not count against the limit.
    auto ours = peer.session().OpenStream();
    ASSERT_TRUE(ours.ok()) << ours.error();

    auto first = peer.TakeInbound();
    c.end(peer, *first);
    // Discards the frames of the ending itself, so that the last check sees only what stream 8
    // causes.
    peer.TakeSent();
    peer.FeedOk(Window(8, kYamuxSyn));
    // Stream 2 has been taken out of the queue, so the two are stream 4 and the newly accepted
    // stream 8.
    EXPECT_EQ(peer.InboundCount(), 2u);
    EXPECT_TRUE(peer.TakeSent().empty());
  }
}

TEST(P2pTransport, YamuxPeersGoAwayRefusesNewStreamsWhileOpenOnesFinish) {
  RawPeer peer(YamuxRole::kDialler);
  auto open = peer.session().OpenStream();
  ASSERT_TRUE(open.ok());
  auto& stream = *open;
  peer.TakeSent();
  EXPECT_FALSE(peer.session().TakesNoNewStreams());
  peer.FeedOk(Encode({YamuxType::kGoAway, 0, 0, static_cast<std::uint32_t>(YamuxGoAwayCode::kNormal)}));
  EXPECT_TRUE(peer.session().TakesNoNewStreams());
  const auto refused = peer.session().OpenStream();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "session going away");
  // The refusal works both ways: after its own go-away the peer cannot open a stream either, and
  // its SYN is answered with a reset.
  peer.FeedOk(Window(4, kYamuxSyn));
  auto sent = peer.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header, (YamuxHeader{YamuxType::kWindowUpdate, kYamuxRst, 4, 0}));

  // The stream opened before the go-away still carries data in both directions, and the peer's FIN
  // ends only its own half.
  peer.FeedOk(Data(1, kYamuxAck | kYamuxFin, Text("still")));
  EXPECT_EQ(ReadSome(*stream), "still");
  ASSERT_TRUE(stream->Write(Text("open"), {}).ok());
  EXPECT_EQ(peer.SentData(1), Text("open"));
}

TEST(P2pTransport, YamuxCloseSendsGoAwayAndEndsEveryStream) {
  RawPeer peer(YamuxRole::kDialler);
  auto stream = std::move(peer.session().OpenStream().value());
  // Left unread on purpose: it must survive the close and come before the error.
  peer.FeedOk(Data(1, kYamuxAck, Text("arrived")));
  peer.TakeSent();
  peer.session().Close();
  const auto sent = peer.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header, (YamuxHeader{YamuxType::kGoAway, 0, 0, 0}));

  EXPECT_EQ(ReadSome(*stream), "arrived") << "data that arrived before the end can be read";
  EXPECT_EQ(ReadSome(*stream), "error: session closed");
  const auto write = stream->Write(Text("x"), {});
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), "session closed");
  EXPECT_FALSE(peer.session().OpenStream().ok());
  // Input is refused after a close too, so a ping gets an error from Feed and no answer on the
  // wire.
  EXPECT_FALSE(peer.Feed(Ping(kYamuxSyn, 1)).ok());
  // Closing the stream and closing the session a second time are both allowed and both silent.
  stream->Close();
  peer.session().Close();
  EXPECT_TRUE(peer.TakeSent().empty()) << "nothing is sent once the session has closed";
}

// --- protocol violations -----------------------------------------------------

TEST(P2pTransport, YamuxProtocolViolationFailsTheSessionAfterAGoAway) {
  struct Case {
    const char* name;
    Bytes input;  // to a dialler's session, after stream 2 was opened by the peer
    const char* error;
  };
  // The frames are changed after encoding, as the encoder writes version 0 and takes no number for
  // it: byte 0 holds the version, byte 1 the type.
  auto version = Ping(kYamuxSyn, 1);
  version[0] = 1;
  auto type = Ping(kYamuxSyn, 1);
  type[1] = 9;
  // The overlong data frame is a header alone, so it must be refused before any payload arrives.
  // In the case over two frames each one fits by itself, but window - 10 plus 11 is one byte over.
  // ID 3 is odd and so belongs to the dialler, which is the session under test.
  const Case cases[] = {
      {"a version other than 0", version, "unsupported yamux version 1"},
      {"an unknown frame type", type, "unknown yamux frame type 9"},
      {"a data frame longer than any window",
       Encode({YamuxType::kData, kYamuxSyn, 4, kYamuxInitialWindow + 1}),
       "yamux data frame longer than the receive window of stream 4"},
      {"data beyond the window over two frames",
       Concat({Data(2, 0, Pattern(kYamuxInitialWindow - 10)), Data(2, 0, Pattern(11))}),
       "yamux data beyond the receive window of stream 2"},
      {"data after the peer's FIN", Concat({Data(2, kYamuxFin, Text("a")), Data(2, 0, Text("b"))}),
       "yamux data after the end of stream 2"},
      {"a stream opened with our parity", Window(3, kYamuxSyn), "yamux open with our own parity of stream 3"},
      {"a stream opened twice", Window(2, kYamuxSyn), "yamux second open of stream 2"},
      {"a stream frame on ID 0", Data(0, 0, Text("a")), "yamux stream frame on the session's stream ID 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(YamuxRole::kDialler);
    peer.FeedOk(Window(2, kYamuxSyn));
    auto stream = peer.TakeInbound();
    const auto failed = peer.Feed(c.input);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), c.error);
    const auto sent = peer.TakeSent();
    ASSERT_FALSE(sent.empty());
    // The go-away is the last frame sent, so the peer learns the reason before the session falls
    // silent.
    EXPECT_EQ(sent.back().header,
              (YamuxHeader{YamuxType::kGoAway, 0, 0, static_cast<std::uint32_t>(YamuxGoAwayCode::kProtocolError)}));
    // The first error stays: a valid ping afterwards is refused with the same message, and so is a
    // write on the stream that was open.
    const auto again = peer.Feed(Ping(kYamuxSyn, 1));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), c.error);
    const auto write = stream->Write(Text("x"), {});
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error(), c.error);
  }
}

}  // namespace
}  // namespace velkarin::p2p::yamux_test
