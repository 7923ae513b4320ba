/*
 * Runs one three-step routine for both ends of a connection, with the agreeing and securing parts
 * passed in by the dialler's or the listener's entry point. A raw stream over the socket carries
 * the step deadline throughout; once the handshake has given the ciphers, a secured stream is laid
 * over it for the last agreement. The order is fixed, since each step reads what follows the
 * previous one on the same socket. Success moves socket, ciphers and unread plaintext into the
 * result together; a failed step returns its error and the socket is destroyed.
 */
#include "p2p/host/upgrade.h"

#include <algorithm>
#include <string>
#include <vector>

#include "p2p/multistream/multistream.h"
#include "p2p/noise/handshake.h"
#include "p2p/yamux/frame.h"

namespace velkarin::p2p {
namespace {

// The raw connection, each call bounded by the deadline of the step.
class StepStream final : public ByteStream {
 public:
  explicit StepStream(platform::TcpConnection& socket) : socket_(socket) {}
  // Sets one fixed point in time for the whole step: its reads and writes share it, so a peer that
  // sends a byte at a time cannot stretch the step. Until the first call there is no deadline.
  void NextStep() { deadline_ = std::chrono::steady_clock::now() + kUpgradeStepTimeout; }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop) override {
    return socket_.Read(buffer, stop, deadline_);
  }
  base::Status Write(std::span<const std::uint8_t> bytes, std::stop_token stop) override {
    return socket_.Write(bytes, stop, deadline_);
  }
  void CloseWrite() override { socket_.CloseWrite(); }
  void Close() override { socket_.Close(); }

 private:
  platform::TcpConnection& socket_;
  platform::TcpDeadline deadline_ = platform::kNoTcpDeadline;
};

// The secured channel while the multiplexer is agreed, with its ciphers
// and whatever it read past the agreement kept for the connection.
class SecuredStepStream final : public ByteStream {
 public:
  // Takes only the ciphers out of the session; the remote key and peer stay there for Finish.
  SecuredStepStream(StepStream& raw, SecureSession& session)
      : raw_(raw), encrypter_(std::move(session.send)), decrypter_(std::move(session.receive)) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop) override {
    // A Noise message can be up to 65535 bytes while one raw read brings at most 4096, so a read
    // may yield no plaintext yet. The loop goes on until there is some, because returning 0 would
    // tell the caller that the stream has ended.
    while (offset_ == plaintext_.size()) {
      plaintext_.clear();
      offset_ = 0;
      const auto read = raw_.Read(received_, stop);
      if (!read.ok()) return base::MakeError(read.error());
      if (*read == 0) return std::size_t{0};
      if (auto opened = decrypter_.Feed(ByteView(received_).first(*read), plaintext_); !opened.ok()) {
        return base::MakeError(opened.error());
      }
    }
    // What the caller's buffer cannot hold stays behind offset_ for the next Read, or for Finish.
    const std::size_t count = std::min(buffer.size(), plaintext_.size() - offset_);
    std::copy_n(plaintext_.begin() + static_cast<std::ptrdiff_t>(offset_), count, buffer.begin());
    offset_ += count;
    return count;
  }
  base::Status Write(std::span<const std::uint8_t> bytes, std::stop_token stop) override {
    Bytes frames;
    if (auto sealed = encrypter_.Encrypt(bytes, frames); !sealed.ok()) return sealed;
    return raw_.Write(frames, stop);
  }
  void CloseWrite() override { raw_.CloseWrite(); }
  void Close() override { raw_.Close(); }

  // Call it last, as it moves the ciphers out. They must be these same objects, because Noise
  // counts messages in each direction and a fresh cipher would be out of step with the peer. With
  // 60 bytes of plaintext_ and offset_ at 20, the last 40 become early_input.
  UpgradedConnection Finish(std::unique_ptr<platform::TcpConnection> socket, SecureSession& session) {
    return UpgradedConnection{std::move(socket), std::move(session.remote_key), std::move(session.remote_peer),
                              std::move(encrypter_), std::move(decrypter_),
                              Bytes(plaintext_.begin() + static_cast<std::ptrdiff_t>(offset_), plaintext_.end())};
  }

 private:
  StepStream& raw_;
  NoiseEncrypter encrypter_;
  NoiseDecrypter decrypter_;
  Bytes received_ = Bytes(4096);
  Bytes plaintext_;
  std::size_t offset_ = 0;
};

const std::vector<std::string>& Security() {
  static const std::vector<std::string> kOffered{std::string(kNoiseProtocolId)};
  return kOffered;
}

const std::vector<std::string>& Multiplexers() {
  static const std::vector<std::string> kOffered{std::string(kYamuxProtocol)};
  return kOffered;
}

base::Error StepError(const char* step, const std::string& error) {
  return base::MakeError(std::string(step) + ": " + error);
}

// The side's own part of each step, given the raw and the secured stream.
template <class Agree, class Secure>
base::Result<UpgradedConnection> Upgrade(std::unique_ptr<platform::TcpConnection> socket, Agree agree,
                                         Secure secure, std::stop_token stop) {
  StepStream raw(*socket);
  raw.NextStep();
  if (auto agreed = agree(raw, Security(), stop); !agreed.ok()) return StepError("security", agreed.error());
  raw.NextStep();
  auto session = secure(raw, stop);
  if (!session.ok()) return base::MakeError(session.error());
  // Renewed before the secured stream is used, since that stream has no deadline of its own and
  // relies on the one in raw.
  raw.NextStep();
  SecuredStepStream secured(raw, *session);
  if (auto agreed = agree(secured, Multiplexers(), stop); !agreed.ok()) {
    return StepError("multiplexer", agreed.error());
  }
  // Moving the pointer leaves the socket object where it is, so the reference held by raw stays
  // valid.
  return secured.Finish(std::move(socket), *session);
}

}  // namespace

base::Result<UpgradedConnection> UpgradeOutbound(std::unique_ptr<platform::TcpConnection> socket,
                                                 const PrivateKey& identity, const PeerId& expected,
                                                 std::stop_token stop) {
  return Upgrade(
      std::move(socket), SelectProtocol,
      [&](ByteStream& raw, std::stop_token st) { return SecureOutbound(raw, identity, expected, st); }, stop);
}

base::Result<UpgradedConnection> UpgradeInbound(std::unique_ptr<platform::TcpConnection> socket,
                                                const PrivateKey& identity, std::stop_token stop) {
  // No expected peer is passed here; the caller learns who dialled from remote_peer in the result.
  return Upgrade(
      std::move(socket), NegotiateProtocol,
      [&](ByteStream& raw, std::stop_token st) { return SecureInbound(raw, identity, st); }, stop);
}

}  // namespace velkarin::p2p

