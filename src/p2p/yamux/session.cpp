#include "p2p/yamux/session.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tcp_socket.h"

namespace velkarin::p2p {
namespace detail {

// One stream's state, guarded by its session's lock. The stream's handle
// and the session both hold it, so either may go first.
struct YamuxStreamState {
  std::uint32_t id = 0;
  bool inbound = false;
  bool need_ack = false;  // an inbound stream is accepted by our first frame on it

  // Bytes received and not yet read, what the peer may still send, and
  // what was read since our last window update: together always one
  // initial window, so the buffer never holds more than that.
  std::deque<std::uint8_t> received;
  std::uint32_t receive_window = kYamuxInitialWindow;
  std::uint32_t consumed = 0;
  bool remote_fin = false;
  bool read_closed = false;

  std::uint64_t send_window = kYamuxInitialWindow;
  bool local_fin = false;
  bool reset = false;

  base::Duration read_deadline = kNoYamuxDeadline;
  base::Duration write_deadline = kNoYamuxDeadline;
  std::vector<base::Wakeup*> waiters;  // blocked reads and writes, woken on any change
};

class YamuxCore : public std::enable_shared_from_this<YamuxCore> {
 public:
  YamuxCore(YamuxRole role, YamuxSession::Sink sink, YamuxSession::InboundHandler on_inbound, YamuxOptions options)
      : sink_(std::move(sink)),
        on_inbound_(std::move(on_inbound)),
        max_inbound_(options.max_inbound_streams),
        time_(options.time != nullptr ? *options.time : base::RealTimeBase()),
        role_(role),
        next_id_(role == YamuxRole::kDialler ? 1 : 2) {}

  base::Status OnInput(ByteView bytes);
  base::Result<std::unique_ptr<YamuxStream>> OpenStream();
  bool TakesNoNewStreams() {
    std::lock_guard lock(mu_);
    return remote_goaway_ || ended_.has_value();
  }
  // Queues a go-away with `code` unless the session has ended, ends it
  // with `message`, sends what is queued and lets go of the sink.
  void Terminate(YamuxGoAwayCode code, const std::string& message);

  base::Result<std::size_t> Read(YamuxStreamState& s, std::span<std::uint8_t> buffer, std::stop_token stop);
  base::Status Write(YamuxStreamState& s, ByteView bytes, std::stop_token stop);
  void CloseWrite(YamuxStreamState& s);
  void Close(YamuxStreamState& s);
  void Reset(YamuxStreamState& s);
  void SetDeadline(YamuxStreamState& s, base::Duration YamuxStreamState::*which, base::Duration when);

 private:
  using Accepted = std::vector<std::shared_ptr<YamuxStreamState>>;

  // Input, with mu_ held.
  base::Status ParseLocked(ByteView bytes, Accepted& accepted);
  base::Status OnHeaderLocked(const YamuxHeader& h, Accepted& accepted);
  base::Status OnStreamFrameLocked(const YamuxHeader& h, Accepted& accepted);
  base::Result<std::shared_ptr<YamuxStreamState>> AcceptLocked(std::uint32_t id, Accepted& accepted);
  base::Status StartPayloadLocked(const YamuxHeader& h, std::shared_ptr<YamuxStreamState> s);
  std::size_t TakePayloadLocked(ByteView bytes);
  void EndFrameLocked(std::uint16_t flags, YamuxStreamState* s);

  // Stream state, with mu_ held.
  std::optional<base::Result<std::size_t>> ReadEndLocked(const YamuxStreamState& s) const;
  std::optional<base::Status> WriteEndLocked(const YamuxStreamState& s) const;
  void GiveBackLocked(YamuxStreamState& s, std::size_t bytes);
  bool SendFinLocked(YamuxStreamState& s);
  void ResetLocked(YamuxStreamState& s);
  void ForgetLocked(YamuxStreamState& s);
  void EndLocked(const std::string& message);
  static void WakeLocked(YamuxStreamState& s);
  template <class Ready>
  base::Status AwaitLocked(std::unique_lock<std::mutex>& lock, YamuxStreamState& s, const base::Duration& deadline,
                           std::stop_token& stop, Ready ready);

  // Output: frames are queued under mu_ in the order the state changed,
  // and Flush hands the queue to the sink under send_mu_.
  void QueueLocked(YamuxStreamState* s, YamuxHeader h, ByteView payload = {});
  base::Status Flush();

  std::mutex send_mu_;  // taken before mu_; held across sink calls
  YamuxSession::Sink sink_;
  const YamuxSession::InboundHandler on_inbound_;
  const std::size_t max_inbound_;
  base::TimeBase& time_;
  const YamuxRole role_;

  std::mutex mu_;
  Bytes out_;
  bool sink_done_ = false;
  base::Status sink_failure_;
  std::optional<std::string> ended_;
  bool remote_goaway_ = false;
  std::uint64_t next_id_;
  std::map<std::uint32_t, std::shared_ptr<YamuxStreamState>> streams_;
  std::size_t inbound_ = 0;

  // The frame being read: header bytes so far, then its payload.
  std::array<std::uint8_t, kYamuxHeaderSize> header_{};
  std::size_t header_fill_ = 0;
  std::uint16_t payload_flags_ = 0;
  std::uint32_t payload_left_ = 0;
  std::shared_ptr<YamuxStreamState> payload_to_;  // null: the payload is dropped
};

namespace {

constexpr std::uint64_t kMaxSendWindow = std::numeric_limits<std::uint32_t>::max();
// Data frames are cut to this size whatever window the peer grants, so one
// busy stream never holds the connection for long and a write copies no
// more than this at a time.
constexpr std::uint64_t kMaxDataFrame = 64 * 1024;

base::Error StreamError(const char* what, std::uint32_t id) {
  return base::MakeError(std::string("yamux ") + what + " of stream " + std::to_string(id));
}

YamuxHeader Control(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length = 0) {
  return {type, flags, id, length};
}

}  // namespace

base::Status YamuxCore::OnInput(ByteView bytes) {
  Accepted accepted;
  base::Status parsed;
  {
    std::lock_guard lock(mu_);
    if (ended_) return base::MakeError(*ended_);
    parsed = ParseLocked(bytes, accepted);
  }
  if (!parsed.ok()) {
    Terminate(YamuxGoAwayCode::kProtocolError, parsed.error());
    return parsed;
  }
  if (auto sent = Flush(); !sent.ok()) return sent;
  for (auto& s : accepted) on_inbound_(std::unique_ptr<YamuxStream>(new YamuxStream(shared_from_this(), std::move(s))));
  return {};
}

base::Result<std::unique_ptr<YamuxStream>> YamuxCore::OpenStream() {
  auto s = std::make_shared<YamuxStreamState>();
  {
    std::lock_guard lock(mu_);
    if (ended_) return base::MakeError(*ended_);
    if (remote_goaway_) return base::MakeError("session going away");
    if (next_id_ > std::numeric_limits<std::uint32_t>::max()) return base::MakeError("stream IDs exhausted");
    s->id = static_cast<std::uint32_t>(next_id_);
    next_id_ += 2;
    streams_.emplace(s->id, s);
    QueueLocked(s.get(), Control(YamuxType::kWindowUpdate, kYamuxSyn, s->id));
  }
  if (auto sent = Flush(); !sent.ok()) return base::MakeError(sent.error());
  return std::unique_ptr<YamuxStream>(new YamuxStream(shared_from_this(), std::move(s)));
}

void YamuxCore::Terminate(YamuxGoAwayCode code, const std::string& message) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      QueueLocked(nullptr, Control(YamuxType::kGoAway, 0, 0, static_cast<std::uint32_t>(code)));
      EndLocked(message);
    }
  }
  (void)Flush();
  std::lock_guard send(send_mu_);
  std::lock_guard lock(mu_);
  sink_done_ = true;
  out_.clear();
  sink_ = nullptr;
}

// --- input -----------------------------------------------------------------

base::Status YamuxCore::ParseLocked(ByteView bytes, Accepted& accepted) {
  while (!bytes.empty()) {
    if (payload_left_ > 0) {
      bytes = bytes.subspan(TakePayloadLocked(bytes));
      continue;
    }
    const std::size_t n = std::min(kYamuxHeaderSize - header_fill_, bytes.size());
    std::copy_n(bytes.begin(), n, header_.begin() + static_cast<std::ptrdiff_t>(header_fill_));
    header_fill_ += n;
    bytes = bytes.subspan(n);
    if (header_fill_ < kYamuxHeaderSize) break;
    header_fill_ = 0;
    const auto header = DecodeYamuxHeader(header_);
    if (!header.ok()) return base::MakeError(header.error());
    if (auto handled = OnHeaderLocked(*header, accepted); !handled.ok()) return handled;
  }
  return {};
}

base::Status YamuxCore::OnHeaderLocked(const YamuxHeader& h, Accepted& accepted) {
  switch (h.type) {
    case YamuxType::kPing:
      if (h.Has(kYamuxSyn)) QueueLocked(nullptr, Control(YamuxType::kPing, kYamuxAck, 0, h.length));
      return {};
    case YamuxType::kGoAway:
      // Streams already open finish; no new ones are opened either way.
      remote_goaway_ = true;
      return {};
    case YamuxType::kData:
    case YamuxType::kWindowUpdate:
      break;
  }
  return OnStreamFrameLocked(h, accepted);
}

base::Status YamuxCore::OnStreamFrameLocked(const YamuxHeader& h, Accepted& accepted) {
  if (h.stream_id == 0) return base::MakeError("yamux stream frame on the session's stream ID 0");
  // No window of ours is ever larger than the initial one.
  if (h.type == YamuxType::kData && h.length > kYamuxInitialWindow) {
    return StreamError("data frame longer than the receive window", h.stream_id);
  }
  std::shared_ptr<YamuxStreamState> s;
  if (h.Has(kYamuxSyn)) {
    auto opened = AcceptLocked(h.stream_id, accepted);
    if (!opened.ok()) return base::MakeError(opened.error());
    s = std::move(*opened);
  } else if (const auto it = streams_.find(h.stream_id); it != streams_.end()) {
    s = it->second;
  } else if (h.type == YamuxType::kData && !h.Has(kYamuxRst)) {
    // Data for a stream that is gone (or never was): tell the peer to stop.
    // A late window update for one is normal and ignored.
    QueueLocked(nullptr, Control(YamuxType::kWindowUpdate, kYamuxRst, h.stream_id));
  }
  if (s != nullptr && h.type == YamuxType::kWindowUpdate) {
    s->send_window = std::min(s->send_window + h.length, kMaxSendWindow);
    WakeLocked(*s);
  }
  return StartPayloadLocked(h, std::move(s));
}

base::Result<std::shared_ptr<YamuxStreamState>> YamuxCore::AcceptLocked(std::uint32_t id, Accepted& accepted) {
  const bool odd = id % 2 == 1;
  if (odd == (role_ == YamuxRole::kDialler)) return StreamError("open with our own parity", id);
  if (streams_.contains(id)) return StreamError("second open", id);
  if (!on_inbound_ || remote_goaway_ || inbound_ >= max_inbound_) {
    QueueLocked(nullptr, Control(YamuxType::kWindowUpdate, kYamuxRst, id));
    return std::shared_ptr<YamuxStreamState>();
  }
  auto s = std::make_shared<YamuxStreamState>();
  s->id = id;
  s->inbound = true;
  s->need_ack = true;
  streams_.emplace(id, s);
  ++inbound_;
  accepted.push_back(s);
  return s;
}

base::Status YamuxCore::StartPayloadLocked(const YamuxHeader& h, std::shared_ptr<YamuxStreamState> s) {
  const bool data = h.type == YamuxType::kData && h.length > 0;
  if (data && s != nullptr) {
    if (s->remote_fin) return StreamError("data after the end", s->id);
    if (h.length > s->receive_window) return StreamError("data beyond the receive window", s->id);
    s->receive_window -= h.length;
  }
  if (!data) {
    EndFrameLocked(h.flags, s.get());
    return {};
  }
  payload_flags_ = h.flags;
  payload_left_ = h.length;
  payload_to_ = std::move(s);
  return {};
}

std::size_t YamuxCore::TakePayloadLocked(ByteView bytes) {
  const std::size_t n = std::min<std::size_t>(payload_left_, bytes.size());
  payload_left_ -= static_cast<std::uint32_t>(n);
  if (YamuxStreamState* s = payload_to_.get(); s != nullptr && !s->reset) {
    if (s->read_closed) {
      GiveBackLocked(*s, n);
    } else {
      s->received.insert(s->received.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      WakeLocked(*s);
    }
  }
  if (payload_left_ == 0) EndFrameLocked(payload_flags_, std::exchange(payload_to_, nullptr).get());
  return n;
}

// The flags that end a frame take effect after its payload.
void YamuxCore::EndFrameLocked(std::uint16_t flags, YamuxStreamState* s) {
  if (s == nullptr || s->reset) return;
  if ((flags & kYamuxRst) != 0) {
    ResetLocked(*s);
  } else if ((flags & kYamuxFin) != 0 && !s->remote_fin) {
    s->remote_fin = true;
    if (s->local_fin) ForgetLocked(*s);
    WakeLocked(*s);
  }
}

// --- streams ---------------------------------------------------------------

base::Result<std::size_t> YamuxCore::Read(YamuxStreamState& s, std::span<std::uint8_t> buffer, std::stop_token stop) {
  if (buffer.empty()) return std::size_t{0};
  std::size_t n = 0;
  {
    std::unique_lock lock(mu_);
    const auto waited = AwaitLocked(lock, s, s.read_deadline, stop,
                                    [&] { return !s.received.empty() || ReadEndLocked(s).has_value(); });
    if (s.received.empty()) {
      if (auto end = ReadEndLocked(s)) return *std::move(end);
      return base::MakeError(waited.error());
    }
    n = std::min(buffer.size(), s.received.size());
    const auto last = s.received.begin() + static_cast<std::ptrdiff_t>(n);
    std::copy(s.received.begin(), last, buffer.begin());
    s.received.erase(s.received.begin(), last);
    GiveBackLocked(s, n);
  }
  (void)Flush();  // a failure has ended the session; the bytes read stand
  return n;
}

base::Status YamuxCore::Write(YamuxStreamState& s, ByteView bytes, std::stop_token stop) {
  while (!bytes.empty()) {
    std::size_t n = 0;
    {
      std::unique_lock lock(mu_);
      const auto waited = AwaitLocked(lock, s, s.write_deadline, stop,
                                      [&] { return s.send_window > 0 || WriteEndLocked(s).has_value(); });
      if (auto end = WriteEndLocked(s)) return *std::move(end);
      if (!waited.ok()) return waited;
      n = static_cast<std::size_t>(std::min<std::uint64_t>({bytes.size(), s.send_window, kMaxDataFrame}));
      s.send_window -= n;
      QueueLocked(&s, Control(YamuxType::kData, 0, s.id, static_cast<std::uint32_t>(n)), bytes.first(n));
    }
    if (auto sent = Flush(); !sent.ok()) return sent;
    bytes = bytes.subspan(n);
  }
  return {};
}

void YamuxCore::CloseWrite(YamuxStreamState& s) {
  {
    std::lock_guard lock(mu_);
    if (!SendFinLocked(s)) return;
  }
  (void)Flush();
}

void YamuxCore::Close(YamuxStreamState& s) {
  {
    std::lock_guard lock(mu_);
    SendFinLocked(s);
    if (!s.read_closed) {
      s.read_closed = true;
      GiveBackLocked(s, s.received.size());
      s.received.clear();
      WakeLocked(s);
    }
  }
  (void)Flush();
}

void YamuxCore::Reset(YamuxStreamState& s) {
  {
    std::lock_guard lock(mu_);
    if (s.reset) return;
    const auto it = streams_.find(s.id);
    if (!ended_ && it != streams_.end() && it->second.get() == &s) {
      QueueLocked(nullptr, Control(YamuxType::kWindowUpdate, kYamuxRst, s.id));
    }
    ResetLocked(s);
  }
  (void)Flush();
}

void YamuxCore::SetDeadline(YamuxStreamState& s, base::Duration YamuxStreamState::*which, base::Duration when) {
  std::lock_guard lock(mu_);
  s.*which = when;
  WakeLocked(s);
}

std::optional<base::Result<std::size_t>> YamuxCore::ReadEndLocked(const YamuxStreamState& s) const {
  if (s.reset) return base::MakeError("stream reset");
  if (s.read_closed) return base::MakeError("stream closed");
  if (s.remote_fin) return std::size_t{0};
  if (ended_) return base::MakeError(*ended_);
  return std::nullopt;
}

std::optional<base::Status> YamuxCore::WriteEndLocked(const YamuxStreamState& s) const {
  if (s.reset) return base::MakeError("stream reset");
  if (s.local_fin) return base::MakeError("stream closed for writing");
  if (ended_) return base::MakeError(*ended_);
  return std::nullopt;
}

// The peer's window is restored to the full initial window once half of
// it has been read, so a steady reader sees one update per half window.
void YamuxCore::GiveBackLocked(YamuxStreamState& s, std::size_t bytes) {
  s.consumed += static_cast<std::uint32_t>(bytes);
  if (s.remote_fin || s.reset || ended_ || s.consumed < kYamuxInitialWindow / 2) return;
  QueueLocked(&s, Control(YamuxType::kWindowUpdate, 0, s.id, s.consumed));
  s.receive_window += std::exchange(s.consumed, 0);
}

bool YamuxCore::SendFinLocked(YamuxStreamState& s) {
  if (s.local_fin || s.reset || ended_) return false;
  s.local_fin = true;
  QueueLocked(&s, Control(YamuxType::kWindowUpdate, kYamuxFin, s.id));
  if (s.remote_fin) ForgetLocked(s);
  WakeLocked(s);
  return true;
}

void YamuxCore::ResetLocked(YamuxStreamState& s) {
  s.reset = true;
  s.received.clear();
  ForgetLocked(s);
  WakeLocked(s);
}

// Frames for a forgotten stream are those of an unknown one.
void YamuxCore::ForgetLocked(YamuxStreamState& s) {
  const auto it = streams_.find(s.id);
  if (it == streams_.end() || it->second.get() != &s) return;
  streams_.erase(it);
  if (s.inbound) --inbound_;
}

void YamuxCore::EndLocked(const std::string& message) {
  ended_ = message;
  for (auto& [id, s] : streams_) WakeLocked(*s);
}

void YamuxCore::WakeLocked(YamuxStreamState& s) {
  for (base::Wakeup* waiter : s.waiters) waiter->TryFire(base::Wakeup::kChanged);
}

// Waits until ready() holds, releasing the lock while asleep. A change of
// the stream (or of its deadline) wakes the wait to look again.
template <class Ready>
base::Status YamuxCore::AwaitLocked(std::unique_lock<std::mutex>& lock, YamuxStreamState& s,
                                    const base::Duration& deadline, std::stop_token& stop, Ready ready) {
  while (!ready()) {
    base::Wakeup wakeup;
    s.waiters.push_back(&wakeup);
    const base::Duration until = deadline;
    lock.unlock();
    int reason = base::Wakeup::kPending;
    {
      base::StopWake on_stop(stop, wakeup);
      reason = until == kNoYamuxDeadline ? wakeup.Wait() : time_.WaitUntil(wakeup, until);
    }
    lock.lock();
    std::erase(s.waiters, &wakeup);
    if (reason == base::Wakeup::kStopped) return base::MakeError("stream operation stopped");
    if (reason == base::Wakeup::kDeadline) return base::MakeError(std::string(platform::kTcpTimeout));
  }
  return {};
}

// --- output ----------------------------------------------------------------

void YamuxCore::QueueLocked(YamuxStreamState* s, YamuxHeader h, ByteView payload) {
  if (s != nullptr && std::exchange(s->need_ack, false)) h.flags |= kYamuxAck;
  const auto header = EncodeYamuxHeader(h);
  out_.insert(out_.end(), header.begin(), header.end());
  out_.insert(out_.end(), payload.begin(), payload.end());
}

// Sends everything queued, including frames others queued meanwhile, so a
// caller returns only once its own frames have reached the sink.
base::Status YamuxCore::Flush() {
  std::lock_guard send(send_mu_);
  for (;;) {
    Bytes batch;
    {
      std::lock_guard lock(mu_);
      if (sink_done_) return sink_failure_;
      batch.swap(out_);
    }
    if (batch.empty()) return {};
    if (auto sent = sink_(batch); !sent.ok()) {
      std::lock_guard lock(mu_);
      sink_failure_ = sent;
      sink_done_ = true;
      out_.clear();
      if (!ended_) EndLocked(sent.error());
      return sent;
    }
  }
}

}  // namespace detail

// --- handles ---------------------------------------------------------------

YamuxStream::YamuxStream(std::shared_ptr<detail::YamuxCore> core, std::shared_ptr<detail::YamuxStreamState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

YamuxStream::~YamuxStream() { core_->Close(*state_); }

std::uint32_t YamuxStream::id() const { return state_->id; }

base::Result<std::size_t> YamuxStream::Read(std::span<std::uint8_t> buffer, std::stop_token stop) {
  return core_->Read(*state_, buffer, std::move(stop));
}

base::Status YamuxStream::Write(std::span<const std::uint8_t> bytes, std::stop_token stop) {
  return core_->Write(*state_, bytes, std::move(stop));
}

void YamuxStream::CloseWrite() { core_->CloseWrite(*state_); }
void YamuxStream::Close() { core_->Close(*state_); }
void YamuxStream::Reset() { core_->Reset(*state_); }

void YamuxStream::SetReadDeadline(base::Duration monotonic) {
  core_->SetDeadline(*state_, &detail::YamuxStreamState::read_deadline, monotonic);
}

void YamuxStream::SetWriteDeadline(base::Duration monotonic) {
  core_->SetDeadline(*state_, &detail::YamuxStreamState::write_deadline, monotonic);
}

YamuxSession::YamuxSession(YamuxRole role, Sink sink, InboundHandler on_inbound, YamuxOptions options)
    : core_(std::make_shared<detail::YamuxCore>(role, std::move(sink), std::move(on_inbound), options)) {}

YamuxSession::~YamuxSession() { Close(); }

base::Status YamuxSession::OnInput(ByteView bytes) { return core_->OnInput(bytes); }

base::Result<std::unique_ptr<YamuxStream>> YamuxSession::OpenStream() { return core_->OpenStream(); }

bool YamuxSession::TakesNoNewStreams() const { return core_->TakesNoNewStreams(); }

void YamuxSession::Close() { core_->Terminate(YamuxGoAwayCode::kNormal, "session closed"); }

}  // namespace velkarin::p2p
