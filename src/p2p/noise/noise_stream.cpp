/*
 * Carries a byte stream over an inner one as encrypted frames. Read pulls raw bytes into
 * received_, has the decrypter append opened plaintext to plaintext_, and hands that out across as
 * many calls as the caller's buffers need. Write seals and sends one frame at a time.
 */
#include "p2p/noise/noise_stream.h"

#include <algorithm>

namespace velkarin::p2p {

NoiseStream::NoiseStream(std::unique_ptr<ByteStream> inner, SecureSession session)
    : inner_(std::move(inner)),
      remote_key_(std::move(session.remote_key)),
      remote_peer_(std::move(session.remote_peer)),
      decrypter_(std::move(session.receive)),
      received_(kNoiseFrameHeaderBytes + kMaxNoiseMessage),
      encrypter_(std::move(session.send)) {}

base::Result<std::size_t> NoiseStream::Read(std::span<std::uint8_t> buffer, std::stop_token stop) {
  if (buffer.empty()) return std::size_t{0};
  // Loops because an inner read may complete no frame, or only frames with empty plaintext, and
  // returning 0 for those would look like the end of the stream.
  while (read_offset_ == plaintext_.size()) {
    plaintext_.clear();
    read_offset_ = 0;
    const auto read = inner_->Read(received_, stop);
    if (!read.ok()) return base::MakeError(read.error());
    if (*read == 0) {
      if (decrypter_.mid_frame()) return base::MakeError("noise frame cut short by the end of the stream");
      return std::size_t{0};
    }
    if (auto opened = decrypter_.Feed(ByteView(received_).first(*read), plaintext_); !opened.ok()) {
      return base::MakeError(opened.error());
    }
  }
  const std::size_t count = std::min(buffer.size(), plaintext_.size() - read_offset_);
  std::copy_n(plaintext_.begin() + static_cast<std::ptrdiff_t>(read_offset_), count, buffer.begin());
  read_offset_ += count;
  return count;
}

base::Status NoiseStream::Write(std::span<const std::uint8_t> bytes, std::stop_token stop) {
  // A frame a write keeps what is held at one frame, however much is
  // written at once.
  while (!bytes.empty()) {
    // 100000 bytes go out as pieces of 65519 and 34481. If a later piece fails, the earlier ones
    // have already been written.
    const auto piece = bytes.first(std::min(bytes.size(), kMaxNoisePlaintext));
    frames_.clear();
    if (auto sealed = encrypter_.Encrypt(piece, frames_); !sealed.ok()) return sealed;
    if (auto written = inner_->Write(frames_, stop); !written.ok()) return written;
    bytes = bytes.subspan(piece.size());
  }
  return {};
}

}  // namespace velkarin::p2p
