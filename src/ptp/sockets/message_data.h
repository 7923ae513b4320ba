#pragma once
// One received datagram with its receive information (MessageData), and
// the datagram with its decoded PTP header as a port instance gets it
// (Message). The NTP server uses MessageData for its own port too.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "platform/udp_socket.h"
#include "ptp/common/fields.h"
#include "ptp/sockets/receive_buffers.h"

namespace velkarin::ptp {

// Data holds exactly the bytes received. A buffer the socket filled comes
// from its pool (ReceiveBuffers) and goes back to it when the buffer is
// destroyed or given other contents by a move; a copy is a plain buffer of
// its own, and may be written to as any vector.
struct ReadBuffer {
  std::vector<std::uint8_t> Data{};  // exactly the received length
  std::size_t BytesRead = 0;

  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer& other) : Data(other.Data), BytesRead(other.BytesRead) {}
  ReadBuffer(ReadBuffer&& other) noexcept
      : Data(std::move(other.Data)), BytesRead(other.BytesRead), pool_(std::move(other.pool_)) {}
  ReadBuffer& operator=(const ReadBuffer& other) {
    Data = other.Data;
    BytesRead = other.BytesRead;
    return *this;
  }
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  ~ReadBuffer() { GiveBack(); }

 private:
  friend class ReceiveBuffers;
  void GiveBack() noexcept;

  std::shared_ptr<ReceiveBuffers> pool_{};  // where Data goes back; none for a buffer of its own
};

// The receive information of one datagram: the receive time on the
// precise clock, from the kernel's software receive stamp when there is
// one (see ArrivalTime), and, for a datagram of an interface-bound socket,
// that interface (Ifname, IfIndex, IfaceSpecificSocket). There are no
// hardware stamps; a datagram of the global sockets has no interface name.
struct CmsgData {
  base::WallTime AppTimestamp{};
  base::WallTime ExtTimestamp{};
  int ExtTSSource = -1;  // -1 none, 2 hardware
  std::string Ifname{};
  std::uint32_t IfIndex = 0;
  bool VlanIface = false;
  std::string ScmTsIfname{};
  std::uint32_t ScmTsIfIndex = 0;
  bool IfaceSpecificSocket = false;
};

// The addresses of an IP header delivered with a layer-2 frame.
struct IPHeader {
  platform::IPAddress Src{};
  platform::IPAddress Dst{};
};

struct MessageData {
  ReadBuffer DataBuffer{};
  ReadBuffer OOBBuffer{};
  std::optional<platform::UdpAddress> SourceIPAddr{};
  std::vector<std::uint8_t> SourceMacAddr{};  // layer-2 frames only
  CmsgData CMsgData{};
  std::uint16_t Port = 0;
  int MsgQueue = 0;  // 1: an own transmission from the error queue
  std::optional<IPHeader> IPv4Header{};
  std::optional<IPHeader> IPv6Header{};
  std::vector<std::uint8_t> Layer2Frame{};
  std::uint16_t UDPDstPort = 0;
  bool Layer2 = false;
};

struct Message {
  MessageData Data{};
  HeaderField Header{};

  // The sender's IP; for a datagram from 127.0.0.1 that carries an IP
  // header, that header's source. Empty without a source address.
  std::optional<platform::IPAddress> GetSrcNetIP() const;
};

}  // namespace velkarin::ptp
