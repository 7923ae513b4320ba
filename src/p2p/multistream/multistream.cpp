#include "p2p/multistream/multistream.h"

#include <algorithm>
#include <vector>

#include "p2p/codec/varint.h"

namespace velkarin::p2p {
namespace {

constexpr std::string_view kNotAvailable = "na";

void AppendMessage(std::vector<std::uint8_t>& out, std::string_view text) {
  AppendUvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

base::Status WriteMessages(ByteStream& stream, std::initializer_list<std::string_view> texts,
                           std::stop_token stop) {
  std::vector<std::uint8_t> out;
  for (const auto text : texts) {
    if (text.size() + 1 > kMaxMultistreamMessage) return base::MakeError("multistream message too long");
    AppendMessage(out, text);
  }
  return stream.Write(out, stop);
}

// Reads the varint one byte at a time, so nothing past the message is
// taken from the stream: what follows belongs to the chosen protocol.
base::Result<std::size_t> ReadLength(ByteStream& stream, std::stop_token stop) {
  UvarintDecoder decoder;
  for (;;) {
    std::uint8_t byte = 0;
    if (const auto read = ReadExactly(stream, {&byte, 1}, stop); !read.ok()) return base::MakeError(read.error());
    const auto state = decoder.Feed(byte);
    if (state == UvarintDecoder::State::kFailed) return base::MakeError("malformed multistream length");
    if (state == UvarintDecoder::State::kDone) break;
  }
  if (decoder.value() == 0 || decoder.value() > kMaxMultistreamMessage) {
    return base::MakeError("multistream message too long");
  }
  return static_cast<std::size_t>(decoder.value());
}

base::Status ExpectHeader(ByteStream& stream, std::stop_token stop) {
  const auto header = ReadMultistreamMessage(stream, stop);
  if (!header.ok()) return base::MakeError(header.error());
  if (*header != kMultistreamProtocol) return base::MakeError("peer does not speak " + std::string(kMultistreamProtocol));
  return {};
}

}  // namespace

base::Status WriteMultistreamMessage(ByteStream& stream, std::string_view text, std::stop_token stop) {
  return WriteMessages(stream, {text}, stop);
}

base::Result<std::string> ReadMultistreamMessage(ByteStream& stream, std::stop_token stop) {
  const auto length = ReadLength(stream, stop);
  if (!length.ok()) return base::MakeError(length.error());
  std::string text(*length, '\0');
  const auto read = ReadExactly(stream, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()}, stop);
  if (!read.ok()) return base::MakeError(read.error());
  if (text.back() != '\n') return base::MakeError("multistream message without a newline");
  text.pop_back();
  return text;
}

base::Result<std::string> SelectProtocol(ByteStream& stream, std::span<const std::string> protocols,
                                         std::stop_token stop) {
  if (protocols.empty()) return base::MakeError("protocols not supported");
  // The header and the first proposal go out together: one round trip
  // when the listener takes it.
  if (const auto sent = WriteMessages(stream, {kMultistreamProtocol, protocols.front()}, stop); !sent.ok()) {
    return base::MakeError(sent.error());
  }
  if (const auto header = ExpectHeader(stream, stop); !header.ok()) return base::MakeError(header.error());
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) {
      if (const auto sent = WriteMultistreamMessage(stream, protocols[i], stop); !sent.ok()) {
        return base::MakeError(sent.error());
      }
    }
    const auto answer = ReadMultistreamMessage(stream, stop);
    if (!answer.ok()) return base::MakeError(answer.error());
    if (*answer == protocols[i]) return *answer;
    if (*answer != kNotAvailable) return base::MakeError("unexpected multistream answer");
  }
  return base::MakeError("protocols not supported");
}

base::Result<std::string> NegotiateProtocol(ByteStream& stream, std::span<const std::string> supported,
                                            std::stop_token stop) {
  if (const auto sent = WriteMultistreamMessage(stream, kMultistreamProtocol, stop); !sent.ok()) {
    return base::MakeError(sent.error());
  }
  if (const auto header = ExpectHeader(stream, stop); !header.ok()) return base::MakeError(header.error());
  for (;;) {
    auto proposal = ReadMultistreamMessage(stream, stop);
    if (!proposal.ok()) return base::MakeError(proposal.error());
    const bool known = std::find(supported.begin(), supported.end(), *proposal) != supported.end();
    const auto sent = WriteMultistreamMessage(stream, known ? std::string_view(*proposal) : kNotAvailable, stop);
    if (!sent.ok()) return base::MakeError(sent.error());
    if (known) return std::move(*proposal);
  }
}

}  // namespace velkarin::p2p
