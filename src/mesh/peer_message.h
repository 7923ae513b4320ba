#pragma once
// What the set-up stream handlers hand to the peer handler: one
// authenticated set-up message and where it came from.
#include <optional>

#include "base/channel.h"
#include "mesh/ptpsetup.pb.h"
#include "platform/udp_socket.h"

namespace velkarin::mesh {

// The index of the stream protocol a set-up message came on.
enum class SetupProtocol { kRequest = 0, kResponse = 1, kAck = 2 };

struct PeerMessage {
  tessarin::PTPSetupPeerMessage message;
  // Carried along only: the peer handler dispatches on the message's cmd.
  SetupProtocol protocol = SetupProtocol::kRequest;
  // The stream's remote IP, which stands in for an unspecified srcip.
  std::optional<platform::IPAddress> remote_ip;
};

// A hand-off (capacity 0): a stream handler waits until the peer
// handler's event task takes its message, so one set-up message is
// handled at a time.
using PeerQueue = base::Channel<PeerMessage>;

}  // namespace velkarin::mesh
