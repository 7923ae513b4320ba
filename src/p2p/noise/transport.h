#pragma once
// The secured connection's data phase without any I/O, so that whoever owns
// the socket (a thread, an event loop) drives it: plaintext in, frames out;
// received bytes in, plaintext out. Each frame is a 2-byte big-endian
// length, then a Noise transport message: the ciphertext and its 16-byte
// tag, at most 65535 bytes.
#include <cstddef>

#include "base/result.h"
#include "p2p/noise/noise_state.h"

namespace velkarin::p2p {

inline constexpr std::size_t kNoiseFrameHeaderBytes = 2;
inline constexpr std::size_t kMaxNoisePlaintext = kMaxNoiseMessage - kNoiseTagBytes;

// Appends the frame header of a message of length bytes (at most
// kMaxNoiseMessage).
void AppendNoiseFrameHeader(Bytes& out, std::size_t length);

class NoiseEncrypter {
 public:
  explicit NoiseEncrypter(CipherState send) : cipher_(std::move(send)) {}

  // Appends plaintext to out as complete frames, kMaxNoisePlaintext bytes
  // of it a frame and the rest in the last; nothing for no plaintext. Fails
  // when the message counter would wrap: the connection must close then.
  base::Status Encrypt(ByteView plaintext, Bytes& out);

 private:
  CipherState cipher_;
};

class NoiseDecrypter {
 public:
  explicit NoiseDecrypter(CipherState receive) : cipher_(std::move(receive)) {}

  // Takes the next bytes received, in chunks of any size, and appends the
  // plaintext of each frame they complete to out. A frame whose tag does
  // not verify, or a counter that would wrap, fails this call and every
  // later one: the connection must close then.
  base::Status Feed(ByteView received, Bytes& out);
  // Whether part of a frame is held, so that an end of stream here cuts a
  // frame short.
  bool mid_frame() const { return !pending_.empty(); }

 private:
  base::Status Open(ByteView message, Bytes& out);

  CipherState cipher_;
  Bytes pending_;  // the start of a frame not yet complete
  bool failed_ = false;
};

}  // namespace velkarin::p2p
