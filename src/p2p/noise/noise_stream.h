#pragma once
// A secured connection as a byte stream: what is written goes out
// encrypted in frames over the inner stream, and reads give the plaintext
// of the frames that come in. One task reads and one writes at a time, as
// on the inner stream; the two directions share nothing.
#include <memory>

#include "p2p/noise/handshake.h"
#include "p2p/noise/transport.h"
#include "p2p/stream/byte_stream.h"

namespace velkarin::p2p {

class NoiseStream final : public ByteStream {
 public:
  NoiseStream(std::unique_ptr<ByteStream> inner, SecureSession session);

  const PublicKey& remote_key() const { return remote_key_; }
  const PeerId& remote_peer() const { return remote_peer_; }

  // Fails on a frame that does not authenticate, and when the inner
  // stream ends inside a frame.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop) override;
  base::Status Write(std::span<const std::uint8_t> bytes, std::stop_token stop) override;
  void CloseWrite() override { inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  PublicKey remote_key_;
  PeerId remote_peer_;
  NoiseDecrypter decrypter_;
  Bytes received_;   // room for what one inner read brings
  Bytes plaintext_;  // opened and not yet read, from read_offset_ on
  std::size_t read_offset_ = 0;
  NoiseEncrypter encrypter_;
  Bytes frames_;  // the frames of one write
};

}  // namespace velkarin::p2p
