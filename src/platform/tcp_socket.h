#pragma once
// TCP connections behind a small interface, so the peer-to-peer stack runs
// over the host's sockets (ListenTcp, ConnectTcp) or over an in-memory pair
// in tests (MakeMemoryTcpPair).
//
// A connection is read by one task and written by one task at a time; Stop
// and Close may come from any task. Every blocking call ends when its stop
// token fires, at its deadline, or when the connection is stopped. A stop
// token that fires ends the connection as Stop does: the token is the done
// signal of whoever owns the connection. Destroy a connection or listener
// only after its callers have returned.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/udp_socket.h"

namespace velkarin::platform {

struct TcpAddress {
  IPAddress ip{};
  std::uint16_t port = 0;

  // ip:port, IPv6 in brackets.
  std::string String() const;
  bool operator==(const TcpAddress&) const = default;
};

using TcpDeadline = std::chrono::steady_clock::time_point;
inline constexpr TcpDeadline kNoTcpDeadline = TcpDeadline::max();
inline constexpr std::chrono::milliseconds kTcpConnectTimeout{10'000};

// A read or write past its deadline fails with this text; the connection
// stays usable.
inline constexpr std::string_view kTcpTimeout = "i/o timeout";
// Every call after Stop or Close, or after its stop token fired, fails with
// kClosedConnection.

class TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  virtual TcpAddress LocalAddress() const = 0;
  virtual TcpAddress RemoteAddress() const = 0;
  // Waits for at least one byte and reads up to buffer.size(); 0 when the
  // peer has closed its writing half.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop,
                                         TcpDeadline deadline = kNoTcpDeadline) = 0;
  // Writes all of bytes or fails.
  virtual base::Status Write(std::span<const std::uint8_t> bytes, std::stop_token stop,
                             TcpDeadline deadline = kNoTcpDeadline) = 0;
  // The peer reads the end of the stream; reading goes on.
  virtual void CloseWrite() = 0;
  // Wakes every blocked call; this and every later call fails.
  virtual void Stop() = 0;
  // Stop, and the peer's reads end and its writes fail.
  virtual void Close() = 0;

  // For an event loop that takes the connection's I/O over: the descriptor
  // to wait on, and a read and a write that never wait. An in-memory
  // connection has no descriptor (-1) and refuses both.
  virtual int Descriptor() const { return -1; }
  // Bytes read, 0 at the peer's end of writing, nullopt when none are
  // ready now.
  virtual base::Result<std::optional<std::size_t>> ReadNow(std::span<std::uint8_t> buffer);
  // Bytes written, 0 when the socket takes none now.
  virtual base::Result<std::size_t> WriteNow(std::span<const std::uint8_t> bytes);
};

class TcpListener {
 public:
  virtual ~TcpListener() = default;
  virtual TcpAddress LocalAddress() const = 0;
  // Waits for the next inbound connection.
  virtual base::Result<std::unique_ptr<TcpConnection>> Accept(std::stop_token stop) = 0;
  // Wakes a blocked Accept; it and later ones fail.
  virtual void Stop() = 0;

  // For an event loop: the descriptor that is readable while a connection
  // waits, and an accept that never waits (nullopt when none waits).
  virtual int Descriptor() const { return -1; }
  virtual base::Result<std::optional<std::unique_ptr<TcpConnection>>> AcceptNow();
};

// Listens on the address (port 0: one the system chooses).
base::Result<std::unique_ptr<TcpListener>> ListenTcp(const TcpAddress& address);
// Connects within the timeout.
base::Result<std::unique_ptr<TcpConnection>> ConnectTcp(const TcpAddress& to, std::stop_token stop,
                                                        std::chrono::milliseconds timeout = kTcpConnectTimeout);

// Two connected in-memory connections with the rules above; a's local
// address is b's remote one and the other way round.
std::pair<std::unique_ptr<TcpConnection>, std::unique_ptr<TcpConnection>> MakeMemoryTcpPair(
    const TcpAddress& a, const TcpAddress& b);

}  // namespace velkarin::platform
