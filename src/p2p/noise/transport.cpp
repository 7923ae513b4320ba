/*
 * Cuts plaintext into sealed frames and reassembles frames from chunks of any size. Feed opens a
 * frame straight from the input when it is whole there, and otherwise gathers it in pending_,
 * which holds at most one unfinished frame between calls.
 */
#include "p2p/noise/transport.h"

#include <algorithm>

namespace velkarin::p2p {
namespace {

// The whole size of the frame that bytes begin, once its header is there;
// 0 before.
std::size_t FrameSize(ByteView bytes) {
  if (bytes.size() < kNoiseFrameHeaderBytes) return 0;
  // Header bytes 0x01 0x10 give 2 + 272 = 274. Even a zero length gives 2, so 0 can only mean an
  // incomplete header.
  return kNoiseFrameHeaderBytes + ((std::size_t{bytes[0]} << 8) | bytes[1]);
}

}  // namespace

void AppendNoiseFrameHeader(Bytes& out, std::size_t length) {
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
}

base::Status NoiseEncrypter::Encrypt(ByteView plaintext, Bytes& out) {
  const std::size_t start = out.size();
  // Rounds up: 65519 bytes need one frame, 65520 need two.
  const std::size_t frames = (plaintext.size() + kMaxNoisePlaintext - 1) / kMaxNoisePlaintext;
  out.reserve(start + plaintext.size() + frames * (kNoiseFrameHeaderBytes + kNoiseTagBytes));
  while (!plaintext.empty()) {
    const ByteView piece = plaintext.first(std::min(plaintext.size(), kMaxNoisePlaintext));
    AppendNoiseFrameHeader(out, piece.size() + kNoiseTagBytes);
    if (auto sealed = cipher_.EncryptWithAd({}, piece, out); !sealed.ok()) {
      // Drops the frames this call had already appended too, so out never ends in a bare header.
      out.resize(start);
      return sealed;
    }
    plaintext = plaintext.subspan(piece.size());
  }
  return {};
}

base::Status NoiseDecrypter::Feed(ByteView received, Bytes& out) {
  if (failed_) return base::MakeError("noise channel already failed");
  while (!received.empty()) {
    if (pending_.empty()) {
      // Frames wholly inside what came are opened where they lie.
      const std::size_t size = FrameSize(received);
      if (size == 0 || size > received.size()) {
        pending_.assign(received.begin(), received.end());
        return {};
      }
      if (auto opened = Open(received.subspan(kNoiseFrameHeaderBytes, size - kNoiseFrameHeaderBytes), out);
          !opened.ok()) {
        return opened;
      }
      received = received.subspan(size);
      continue;
    }
    // Complete the header first, then the body.
    const std::size_t size = FrameSize(pending_);
    // Never takes more than the current frame needs, so bytes of the next one stay in received and
    // go back to the direct path.
    const std::size_t wanted = (size == 0 ? kNoiseFrameHeaderBytes : size) - pending_.size();
    const std::size_t taken = std::min(wanted, received.size());
    pending_.insert(pending_.end(), received.begin(), received.begin() + static_cast<std::ptrdiff_t>(taken));
    received = received.subspan(taken);
    // A header announcing length 0 is whole at once, and Open then fails because the message is
    // shorter than its tag.
    if (const std::size_t whole = FrameSize(pending_); whole != 0 && pending_.size() == whole) {
      if (auto opened = Open(ByteView(pending_).subspan(kNoiseFrameHeaderBytes), out); !opened.ok()) return opened;
      pending_.clear();
    }
  }
  return {};
}

base::Status NoiseDecrypter::Open(ByteView message, Bytes& out) {
  if (auto opened = cipher_.DecryptWithAd({}, message, out); !opened.ok()) {
    failed_ = true;
    // message may be a view into pending_, so it must not be used after this.
    pending_.clear();
    return opened;
  }
  return {};
}

}  // namespace velkarin::p2p
