#pragma once
// A multiplexed connection: many ordered byte streams over one secured
// connection, each with its own flow-control window.
//
// The session does no I/O of its own. Its host feeds it the connection's
// received bytes, in chunks of any size, through OnInput, from one task at
// a time; everything the session sends leaves through the sink given at
// construction, one call at a time, each call holding whole frames. The
// sink must not call back into the session (the host queues the bytes for
// its writer). Inbound streams are handed to the inbound handler, on the
// task that called OnInput; the handler should hand them on quickly.
//
// Streams are used from other tasks with blocking calls: a read waits for
// data, a write waits while the peer's window is used up and goes on when
// the peer's window update arrives.
//
//   YamuxSession session(YamuxRole::kDialler, sink, on_inbound);
//   host reader:  if (!session.OnInput(received).ok()) close the connection
//   user task:    auto stream = session.OpenStream(); (*stream)->Write(...)
//
// OnInput fails on a protocol violation; the session has then sent a
// go-away with the protocol-error code, ended every stream and takes no
// more input, and the host closes the connection. When the connection
// ends for another reason the host calls Close.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/result.h"
#include "base/time_base.h"
#include "p2p/crypto/keys.h"
#include "p2p/stream/byte_stream.h"
#include "p2p/yamux/frame.h"

namespace velkarin::p2p {

namespace detail {
class YamuxCore;
struct YamuxStreamState;
}  // namespace detail

// The dialler of the connection opens streams with odd IDs, the listener
// with even ones.
enum class YamuxRole { kDialler, kListener };

struct YamuxOptions {
  // Inbound streams open at one time; a new one beyond them is reset at once.
  std::size_t max_inbound_streams = 256;
  // The clock of the streams' deadlines; the real time base when null.
  base::TimeBase* time = nullptr;
};

inline constexpr base::Duration kNoYamuxDeadline = base::Duration::max();

class YamuxStream final : public ByteStream {
 public:
  // Closes the stream unless it was closed or reset.
  ~YamuxStream() override;
  YamuxStream(const YamuxStream&) = delete;
  YamuxStream& operator=(const YamuxStream&) = delete;

  std::uint32_t id() const;

  // 0 once the peer has ended its half and everything before was read.
  // Errors: "stream reset" after either side reset it, "stream closed"
  // after Close, the session's error once it ended, platform::kTcpTimeout
  // past the read deadline, "stream operation stopped". An empty buffer
  // reads 0 at once. Data that arrived before the session ended can still
  // be read.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop) override;
  // Sends as much as the peer's window allows, waits for its window update,
  // and so on. Errors as Read's, and "stream closed for writing" after
  // CloseWrite or Close; bytes sent before a failure stay sent.
  base::Status Write(std::span<const std::uint8_t> bytes, std::stop_token stop) override;
  // Sends FIN: the peer reads the end of the stream.
  void CloseWrite() override;
  // CloseWrite, and reads end: data buffered or still arriving is dropped
  // (and its window given back, so the peer never stalls on it).
  void Close() override;
  // Sends RST: both directions fail at once on both sides.
  void Reset();

  // Deadlines as monotonic instants of the session's time base;
  // kNoYamuxDeadline for none. A call already waiting sees a new deadline.
  void SetReadDeadline(base::Duration monotonic);
  void SetWriteDeadline(base::Duration monotonic);

 private:
  friend class detail::YamuxCore;
  YamuxStream(std::shared_ptr<detail::YamuxCore> core, std::shared_ptr<detail::YamuxStreamState> state);

  std::shared_ptr<detail::YamuxCore> core_;
  std::shared_ptr<detail::YamuxStreamState> state_;
};

class YamuxSession {
 public:
  using Sink = std::function<base::Status(ByteView)>;
  using InboundHandler = std::function<void(std::unique_ptr<YamuxStream>)>;

  // Without an inbound handler every inbound stream is reset.
  YamuxSession(YamuxRole role, Sink sink, InboundHandler on_inbound, YamuxOptions options = {});
  // Closes the session. Streams may outlive it; their calls then fail.
  ~YamuxSession();
  YamuxSession(const YamuxSession&) = delete;
  YamuxSession& operator=(const YamuxSession&) = delete;

  // Takes received bytes. Errors: the protocol violation found (the
  // session has ended), or the session's error when it had ended before.
  base::Status OnInput(ByteView bytes);

  // Opens a stream; the peer learns of it from its first frame, sent now.
  // Errors: the session's error once it ended, "session going away" after
  // the peer's go-away, "stream IDs exhausted".
  base::Result<std::unique_ptr<YamuxStream>> OpenStream();
  // Whether OpenStream is refused from now on: after the peer's go-away,
  // or once the session ended.
  bool TakesNoNewStreams() const;

  // Sends a go-away (normal termination) and ends the session: every
  // stream's calls fail with "session closed", except reads of data that
  // had already arrived. The sink is not called after Close returns.
  void Close();

 private:
  std::shared_ptr<detail::YamuxCore> core_;
};

}  // namespace velkarin::p2p
