// A multiplexer session fed anything by its peer, in chunks whose size the
// input's first byte picks, with its streams read and written between
// chunks: it answers, accepts, refuses or fails with an error, never
// crashes, sends nothing but whole frames, and no stream ever reads more
// than the initial window plus what the session gave back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stop_token>
#include <vector>

#include "fuzz_input.h"
#include "p2p/yamux/frame.h"
#include "p2p/yamux/session.h"

namespace {

using namespace velkarin::p2p;

struct Watched {
  std::unique_ptr<YamuxStream> stream;
  std::uint64_t read = 0;
};

// Every call of the sink holds whole frames; sums each stream's window
// given back to the peer.
void CheckOutput(ByteView bytes, std::map<std::uint32_t, std::uint64_t>& given_back) {
  while (!bytes.empty()) {
    const auto header = DecodeYamuxHeader(bytes);
    if (!header.ok()) std::abort();
    bytes = bytes.subspan(kYamuxHeaderSize);
    if (header->type == YamuxType::kWindowUpdate) given_back[header->stream_id] += header->length;
    if (header->type != YamuxType::kData) continue;
    if (header->length > bytes.size()) std::abort();
    bytes = bytes.subspan(header->length);
  }
}

// Takes what is there without waiting (the token has already fired), and
// writes a byte when the window allows.
void Exercise(Watched& w, const std::map<std::uint32_t, std::uint64_t>& given_back, std::stop_token stopped) {
  std::uint8_t buffer[4096];
  for (;;) {
    const auto read = w.stream->Read(buffer, stopped);
    if (!read.ok() || *read == 0) break;
    w.read += *read;
  }
  const auto it = given_back.find(w.stream->id());
  if (w.read > kYamuxInitialWindow + (it == given_back.end() ? 0 : it->second)) std::abort();
  const std::uint8_t byte = 'x';
  (void)w.stream->Write({&byte, 1}, stopped);
}

}  // namespace

VELKARIN_FUZZ_TARGET(yamux) {
  if (size == 0) return 0;
  const YamuxRole role = (data[0] & 1) != 0 ? YamuxRole::kListener : YamuxRole::kDialler;
  const std::size_t chunk = 1 + (data[0] >> 1);
  ByteView input(data + 1, size - 1);

  std::map<std::uint32_t, std::uint64_t> given_back;
  std::vector<Watched> streams;
  std::stop_source stop;
  stop.request_stop();
  YamuxSession session(
      role,
      [&](ByteView bytes) {
        CheckOutput(bytes, given_back);
        return velkarin::base::Status{};
      },
      [&](std::unique_ptr<YamuxStream> stream) { streams.push_back({std::move(stream)}); },
      {.max_inbound_streams = 4});
  if (auto ours = session.OpenStream(); ours.ok()) streams.push_back({std::move(*ours)});

  while (!input.empty()) {
    const std::size_t n = std::min(chunk, input.size());
    const bool ok = session.OnInput(input.first(n)).ok();
    input = input.subspan(n);
    for (auto& w : streams) Exercise(w, given_back, stop.get_token());
    if (!ok) break;
  }
  return 0;
}
