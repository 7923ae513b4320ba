/*
 * Carries yamux streams over one encrypted socket. Input runs from OnReadable through the
 * decrypter into the session; output comes back from the session through Send, which encrypts,
 * queues and flushes, with OnWritable resuming what the socket did not take. Stream writers first
 * wait in AwaitRoom, and flushing or closing wakes them. One mutex guards the output side, and
 * since Send takes it, the session must be closed without holding it.
 */
#include "p2p/host/connection.h"

#include <algorithm>

#include "p2p/host/tcp_multiaddr.h"

namespace velkarin::p2p {
namespace {

// What one read of the socket takes at most: a few Noise frames.
constexpr std::size_t kReadChunk = 64 * 1024;
// A stream's write goes out in pieces of this size, the most a yamux
// frame carries, each once the queue has room.
constexpr std::size_t kWritePiece = 64 * 1024;

}  // namespace

// Carries over the remaining time, not the clock reading: 5 s left while the time base reads 100 s
// gives 105 s. A past deadline becomes the present instant, and a distant one saturates instead of
// overflowing.
base::Duration MonotonicDeadline(base::TimeBase& time, StreamDeadline deadline) {
  if (deadline == kNoStreamDeadline) return kNoYamuxDeadline;
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return time.Monotonic();
  return base::AddSaturated(time.Monotonic(), std::chrono::duration_cast<base::Duration>(deadline - now));
}

Connection::Connection(Settings settings, UpgradedConnection upgraded, EventLoop& loop, base::TimeBase& time,
                       Hooks hooks)
    : settings_(settings),
      loop_(loop),
      time_(time),
      hooks_(std::move(hooks)),
      socket_(std::move(upgraded.socket)),
      remote_peer_(std::move(upgraded.remote_peer)),
      remote_key_(std::move(upgraded.remote_key)),
      remote_address_(socket_->RemoteAddress()),
      remote_multiaddr_(TcpMultiaddr(remote_address_)),
      early_input_(std::move(upgraded.early_input)),
      decrypter_(std::move(upgraded.decrypter)),
      received_(kReadChunk),
      encrypter_(std::move(upgraded.encrypter)),
      session_(settings.outbound ? YamuxRole::kDialler : YamuxRole::kListener,
               [this](ByteView frames) { return Send(frames); },
               [this](std::unique_ptr<YamuxStream> stream) { hooks_.inbound(shared_from_this(), std::move(stream)); },
               YamuxOptions{settings.max_inbound_streams, &time}) {}

// The session's go-away on its way out finds the queue closed and is
// dropped: the loop may be gone by now.
Connection::~Connection() {
  std::lock_guard lock(out_mu_);
  closed_ = true;
}

base::Status Connection::Start() {
  bool watched = false;
  {
    std::lock_guard lock(out_mu_);
    // Added under the lock, so an early OnWritable waits until the token is stored; an early
    // OnReadable returns because reading_ is still false.
    const auto token = loop_.Add(socket_->Descriptor(), shared_from_this());
    watched = token.ok();
    token_ = watched ? *token : 0;
    started_ = watched;
  }
  if (!watched) {
    Close();
    return base::MakeError("connection not watched");
  }
  // These bytes precede anything still in the socket, so they are fed before reading is enabled.
  if (auto taken = session_.OnInput(std::exchange(early_input_, {})); !taken.ok()) {
    Close();
    return taken;
  }
  std::lock_guard lock(out_mu_);
  reading_ = true;
  WatchLocked();
  return {};
}

void Connection::Close() {
  if (closing_.exchange(true)) return;
  // Before closed_ is set, or Send would refuse the go-away, and outside out_mu_, which Send
  // takes.
  session_.Close();
  bool started = false;
  {
    std::lock_guard lock(out_mu_);
    FlushLocked();  // the go-away, if the socket takes it now
    closed_ = true;
    queue_.clear();
    queued_ = 0;
    WakeWritersLocked();
    started = started_;
  }
  if (started) loop_.Remove(token_);
  socket_->Close();
  if (hooks_.closed) hooks_.closed(*this);
}

void Connection::OnReadable() {
  if (!reading_.load() || closing_.load()) return;
  const auto read = socket_->ReadNow(received_);
  // No value means nothing to read yet, whereas zero bytes mean the peer has ended its side.
  if (read.ok() && !read->has_value()) return;
  if (!read.ok() || **read == 0) {
    Close();
    return;
  }
  plaintext_.clear();
  const bool fed = decrypter_.Feed(ByteView(received_).first(**read), plaintext_).ok() &&
                   session_.OnInput(plaintext_).ok();
  if (!fed) Close();
}

void Connection::OnWritable() {
  std::lock_guard lock(out_mu_);
  FlushLocked();
}

// The session's sink: called one at a time, never blocking.
base::Status Connection::Send(ByteView frames) {
  std::lock_guard lock(out_mu_);
  if (closed_) return base::MakeError("connection closed");
  Bytes sealed;
  // Encrypting and queuing share one lock hold because Noise nonces count up: frames must leave in
  // the order they were sealed.
  if (auto encrypted = encrypter_.Encrypt(frames, sealed); !encrypted.ok()) return encrypted;
  if (queued_ + sealed.size() > kQueueCap) {
    // The loop finds the socket shut and closes the connection; closing
    // it here would reenter the session that is calling.
    socket_->Close();
    return base::MakeError("peer is not reading");
  }
  queued_ += sealed.size();
  queue_.push_back(std::move(sealed));
  FlushLocked();
  return {};
}

void Connection::FlushLocked() {
  while (!queue_.empty() && !closed_) {
    const Bytes& front = queue_.front();
    // A partial write keeps its place: if 600 of 1000 bytes go, front_sent_ becomes 600, queued_
    // drops by 600 and the next flush starts at byte 600.
    const auto written = socket_->WriteNow(ByteView(front).subspan(front_sent_));
    if (!written.ok()) {
      socket_->Close();  // as above: the loop's next read ends the connection
      queue_.clear();
      queued_ = 0;
      break;
    }
    if (*written == 0) break;
    front_sent_ += *written;
    queued_ -= *written;
    if (front_sent_ == front.size()) {
      queue_.pop_front();
      front_sent_ = 0;
    }
  }
  // Clearing the queue midway through a buffer would otherwise leave an offset that skips the
  // start of the next one.
  if (queue_.empty()) front_sent_ = 0;
  const bool want_write = !queue_.empty();
  if (want_write != write_armed_) {
    write_armed_ = want_write;
    WatchLocked();
  }
  if (queued_ < kQueueRoom) WakeWritersLocked();
}

void Connection::WatchLocked() {
  if (started_ && !closed_) loop_.Watch(token_, reading_.load(), write_armed_);
}

void Connection::WakeWritersLocked() {
  for (base::Wakeup* writer : writers_) writer->TryFire(base::Wakeup::kChanged);
}

base::Status Connection::AwaitRoom(std::stop_token stop, base::Duration deadline) {
  std::unique_lock lock(out_mu_);
  // A woken writer checks again, since others may have filled the room meanwhile. Several writers
  // can also pass together and each add a piece, so kQueueRoom is a threshold for waiting and not
  // a ceiling.
  while (!closed_ && queued_ >= kQueueRoom) {
    base::Wakeup wakeup;
    writers_.push_back(&wakeup);
    lock.unlock();
    int reason = base::Wakeup::kPending;
    {
      base::StopWake on_stop(stop, wakeup);
      reason = deadline == kNoYamuxDeadline ? wakeup.Wait() : time_.WaitUntil(wakeup, deadline);
    }
    lock.lock();
    // Removed under the lock before wakeup leaves scope, so WakeWritersLocked never fires a dead
    // pointer.
    std::erase(writers_, &wakeup);
    if (reason == base::Wakeup::kStopped) return base::MakeError("stream operation stopped");
    if (reason == base::Wakeup::kDeadline) return base::MakeError(std::string(platform::kTcpTimeout));
  }
  return {};
}

MuxedStream::MuxedStream(std::shared_ptr<Connection> connection, std::unique_ptr<YamuxStream> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

base::Result<std::size_t> MuxedStream::Read(std::span<std::uint8_t> buffer, std::stop_token stop) {
  return stream_->Read(buffer, stop);
}

base::Status MuxedStream::Write(std::span<const std::uint8_t> bytes, std::stop_token stop) {
  // 150 KiB goes out as 64, 64 and 22 KiB, with room and deadline looked at anew for each; an
  // error can follow pieces already handed on.
  while (!bytes.empty()) {
    if (auto room = connection_->AwaitRoom(stop, write_deadline_.load()); !room.ok()) return room;
    const auto piece = bytes.first(std::min(bytes.size(), kWritePiece));
    if (auto written = stream_->Write(piece, stop); !written.ok()) return written;
    bytes = bytes.subspan(piece.size());
  }
  return {};
}

void MuxedStream::SetReadDeadline(StreamDeadline deadline) {
  stream_->SetReadDeadline(MonotonicDeadline(connection_->time(), deadline));
}

void MuxedStream::SetWriteDeadline(StreamDeadline deadline) {
  const auto monotonic = MonotonicDeadline(connection_->time(), deadline);
  // Kept here too because the wait for queue room happens outside the yamux stream.
  write_deadline_ = monotonic;
  stream_->SetWriteDeadline(monotonic);
}

}  // namespace velkarin::p2p
