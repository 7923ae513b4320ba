#include "p2p/stream/tcp_stream.h"

namespace velkarin::p2p {
namespace {

class TcpStreamAdapter final : public ByteStream {
 public:
  explicit TcpStreamAdapter(std::unique_ptr<platform::TcpConnection> connection)
      : connection_(std::move(connection)) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop) override {
    return connection_->Read(buffer, stop);
  }
  base::Status Write(std::span<const std::uint8_t> bytes, std::stop_token stop) override {
    return connection_->Write(bytes, stop);
  }
  void CloseWrite() override { connection_->CloseWrite(); }
  void Close() override { connection_->Close(); }

 private:
  std::unique_ptr<platform::TcpConnection> connection_;
};

}  // namespace

std::unique_ptr<ByteStream> TcpByteStream(std::unique_ptr<platform::TcpConnection> connection) {
  return std::make_unique<TcpStreamAdapter>(std::move(connection));
}

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> MakeMemoryStreamPair() {
  const platform::TcpAddress dialler{platform::IPAddress::V4(192, 0, 2, 1), 40000};
  const platform::TcpAddress listener{platform::IPAddress::V4(192, 0, 2, 2), 65107};
  auto [a, b] = platform::MakeMemoryTcpPair(dialler, listener);
  return {TcpByteStream(std::move(a)), TcpByteStream(std::move(b))};
}

}  // namespace velkarin::p2p
