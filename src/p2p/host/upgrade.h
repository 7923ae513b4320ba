#pragma once
// A fresh TCP connection made into a secured one ready for the
// multiplexer: the security protocol agreed (only Noise is offered or
// taken), the Noise handshake, then the multiplexer agreed over the
// secured channel (only yamux). Each of the three steps blocks the calling
// task for at most kUpgradeStepTimeout.
#include <chrono>
#include <memory>
#include <stop_token>

#include "base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/noise/transport.h"
#include "platform/tcp_socket.h"

namespace velkarin::p2p {

inline constexpr std::chrono::seconds kUpgradeStepTimeout{10};

struct UpgradedConnection {
  std::unique_ptr<platform::TcpConnection> socket;
  PublicKey remote_key;
  PeerId remote_peer;
  NoiseEncrypter encrypter;
  NoiseDecrypter decrypter;
  // Plaintext that came in after the multiplexer was agreed: its first
  // frames.
  Bytes early_input;
};

// The dialler's side; fails unless the peer proves to be `expected`.
base::Result<UpgradedConnection> UpgradeOutbound(std::unique_ptr<platform::TcpConnection> socket,
                                                 const PrivateKey& identity, const PeerId& expected,
                                                 std::stop_token stop);
// The listener's side.
base::Result<UpgradedConnection> UpgradeInbound(std::unique_ptr<platform::TcpConnection> socket,
                                                const PrivateKey& identity, std::stop_token stop);

}  // namespace velkarin::p2p
