// The bridge's work on the receiver: the fetch-and-inject sequence, the
// assistance messages, the configuration switches around them, the waits
// for MGA-ACK and the check that authentication follows.
#include <fmt/format.h>

#include "base/go_format.h"
#include "base/hex.h"
#include "base/select.h"
#include "base/stop_any.h"
#include "base/ticker.h"
#include "gnss/osnma/trust_bridge.h"

namespace velkarin::gnss::osnma {

namespace {

// Goes out with both the first time injection and the later refreshes. Nothing at run time
// supplies it, so a new leap second means changing this constant.
constexpr int kLeapSeconds = 18;
// Stands in for the profile's accuracy when the proxy gave no trusted-time profile.
constexpr std::int64_t kDefaultAccuracySeconds = 2;
constexpr base::Duration kMgaAckWait = 5 * base::kSecond;
constexpr base::Duration kTimeAckWait = 3 * base::kSecond;
constexpr base::Duration kVerificationLimit = 15 * base::kMinute;
constexpr const char* kOnlyAuth = "CFG-NAVSPG-ONLY_AUTHDATA / CFG-NAV2-NAVSPG_ONLY_AUTHDATA";
constexpr const char* kUseOsnma = "CFG-GAL-USE_OSNMA";

base::Error NoDevice() { return base::MakeError("GNSS device not available"); }

}  // namespace

ubx::Bytes TrustBridge::buildUBXMessage(std::uint8_t cls, std::uint8_t id,
                                        std::span<const std::uint8_t> payload) const {
  ubx::Bytes frame = ubx::BuildFrame(cls, id, payload);
  // A UBX frame ends in its two checksum bytes, so the last two positions exist even when the
  // payload is empty.
  logger_.Debug(fmt::format("UBX frame: class=0x{:02X} id=0x{:02X} len={} ck_a=0x{:02X} ck_b=0x{:02X}", cls, id,
                            payload.size(), frame[frame.size() - 2], frame.back()));
  logger_.Debug(fmt::format("UBX hex dump ({} bytes): {}", frame.size(), base::HexBytes(frame)));
  return frame;
}

// Success means only that the device took the frame. Whether the receiver accepted an assistance
// message shows later, through WaitForMGAAck.
base::Status TrustBridge::sendUBXMessage(std::span<const std::uint8_t> frame, const std::string& name) {
  auto device = Device();
  if (!device) return NoDevice();
  if (auto st = device->SendRawUBX(frame); !st) {
    logger_.Error(fmt::format("OSNMA: failed to send {}: {}", name, st.error()));
    return base::MakeError(fmt::format("failed to send {}: {}", name, st.error()));
  }
  return {};
}

base::Status TrustBridge::sendUBXMessageConfirmed(std::span<const std::uint8_t> frame, const std::string& name,
                                                  base::Duration timeout) {
  auto device = Device();
  if (!device) return NoDevice();
  // Two results come back: st tells whether the command could be sent at all, status what the
  // receiver answered. The status is looked at only when st is good.
  auto [status, st] = device->SendRawUBXConfirmed(frame, timeout);
  if (!st) return base::MakeError(fmt::format("failed to send {}: {}", name, st.error()));
  switch (status) {
    case device::kSuccess: return {};
    case device::kFailure: return base::MakeError(fmt::format("receiver rejected {} (UBX-ACK-NAK)", name));
    case device::kTimedOut: return base::MakeError(fmt::format("ACK timeout for {}", name));
    default: break;
  }
  return base::MakeError(fmt::format("unexpected confirmed command status {} for {}", static_cast<int>(status), name));
}

// Turns the outcome of a configuration command into a Status. The prefix names the setting, so the
// caller's log shows which of several switches failed.
base::Status TrustBridge::Switch(device::ConfirmedCommandStatus status, const std::string& prefix) {
  switch (status) {
    case device::kSuccess: return {};
    case device::kFailure: return base::MakeError(prefix + " rejected (NAK)");
    case device::kTimedOut: return base::MakeError(prefix + " timed out — no ACK from receiver");
    default: break;
  }
  return base::MakeError(prefix + " unexpected status: " + device::String(status));
}

// The context is not used in this or the other switches below; how long each one takes is up to
// the device call.
base::Status TrustBridge::EnableMGAAckAiding(const Context&) {
  auto device = Device();
  if (!device) return NoDevice();
  return Switch(device->EnableMGAAckAiding(true), "CFG-NAVSPG-ACKAIDING");
}

base::Status TrustBridge::EnableRxmSfrbx(const Context&) {
  auto device = Device();
  if (!device) return NoDevice();
  return Switch(device->EnableRxmSfrbxOutput(true), "RXM-SFRBX");
}

base::Status TrustBridge::EnableOsnmaTimesync(const Context&) {
  auto device = Device();
  if (!device) return NoDevice();
  return Switch(device->SetOsnmaTimesync(true), "CFG-GAL-OSNMA_TIMESYNC");
}

base::Status TrustBridge::DisableOsnmaTimesync(const Context&) {
  auto device = Device();
  if (!device) return NoDevice();
  return Switch(device->SetOsnmaTimesync(false), "CFG-GAL-OSNMA_TIMESYNC disable");
}

// Sets two keys in a fixed order: first the restriction to authenticated navigation data, then
// OSNMA itself. The second command is sent only once the first has succeeded, and the first
// failure ends the sequence.
base::Status TrustBridge::EnableOSNMA(const Context&) {
  auto device = Device();
  if (!device) return NoDevice();
  if (auto st = Switch(device->SetOnlyAuthenticatedNavData(true), kOnlyAuth); !st) return st;
  logger_.Info(fmt::format("OSNMA:{} set to true. Cmd: {}", kOnlyAuth, device::String(device::kSuccess)));
  const auto status = device->EnableGalileoOSNMA(true);
  // A NAK on this key gets its own text, because it can mean that the receiver has no OSNMA at
  // all; the other outcomes go through Switch.
  if (status == device::kFailure) {
    return base::MakeError("CFG-GAL-USE_OSNMA rejected (NAK) — receiver may not support OSNMA");
  }
  if (auto st = Switch(status, kUseOsnma); !st) return st;
  logger_.Info(fmt::format("OSNMA:{} set to true. Cmd: {}", kUseOsnma, device::String(device::kSuccess)));
  return {};
}

// Undoes EnableOSNMA in reverse order, so OSNMA is off before unauthenticated navigation data is
// let in again.
base::Status TrustBridge::DisableOSNMA(const Context&) {
  auto device = Device();
  if (!device) return NoDevice();
  if (auto st = Switch(device->EnableGalileoOSNMA(false), std::string(kUseOsnma) + " disable"); !st) return st;
  logger_.Info(fmt::format("OSNMA:{} set to false. Cmd: {}", kUseOsnma, device::String(device::kSuccess)));
  if (auto st = Switch(device->SetOnlyAuthenticatedNavData(false), std::string(kOnlyAuth) + " disable"); !st) {
    return st;
  }
  // Reached only when both keys were switched off, so a failed disable leaves the device's latched
  // state as it was.
  device->ResetOSNMADSMAuthLatched();
  logger_.Info(fmt::format("OSNMA:{} set to false. Cmd: {}", kOnlyAuth, device::String(device::kSuccess)));
  return {};
}

// Throws away queued acknowledgements. Called before a new injection, since WaitForMGAAck takes
// the next entry in the channel and would otherwise read the answer to an earlier message as its
// own.
void TrustBridge::drainMGAAckChan() {
  while (mgaAckChan_.TryReceive()) {
  }
}

// Runs the whole sequence under operationMu_, so SetEnabled cannot switch the receiver halfway
// through. Failing to fetch, validate or send the anchor, or to validate the profile, ends the run
// with an error. Failed configuration switches and a failed time injection are logged and the run
// goes on, since the anchor may still be usable without them.
base::Status TrustBridge::fetchAndInject(const Context& ctx) {
  std::lock_guard operation(operationMu_);
  // When disabled, the receiver is still told to switch off, which brings it in line with the
  // flag. Both commands are tried even if the first fails, and the result is success either way.
  if (!isEnabled()) {
    if (auto st = DisableOsnmaTimesync(ctx); !st) logger_.Warn("OSNMA: could not disable OSNMA_TIMESYNC: " + st.error());
    if (auto st = DisableOSNMA(ctx); !st) logger_.Warn("OSNMA: could not disable CFG-GAL-USE_OSNMA: " + st.error());
    return {};
  }
  auto fetched = fetchLatestTrustAnchor(ctx);
  if (!fetched) return base::MakeError("fetch failed: " + fetched.error());
  // No anchor at the proxy is a normal outcome, and the receiver has not been touched yet.
  if (!fetched->has_value()) {
    logger_.Debug("No trust anchor available from proxy");
    return {};
  }
  const TrustAnchorData anchor = std::move(**fetched);
  std::optional<TrustedTimeData> profile;
  // The profile is optional. After a failed fetch, or when the proxy has none, profile stays empty
  // and the time goes out with the default accuracy of 2 s.
  if (auto p = fetchLatestTrustedTime(ctx); p) {
    profile = std::move(*p);
  } else {
    logger_.Debug("Failed to fetch trusted time profile: " + p.error() + " (falling back to defaults)");
  }
  // The two flags decide how far the run goes. Neither set: nothing is sent. Only the time set:
  // time and switches, then return before the anchor. Anchor set: the full sequence, including a
  // time injection even if the profile is unchanged.
  const bool update_anchor = shouldUpdate(anchor);
  const bool update_time = shouldUpdateTrustedTime(profile);
  if (update_anchor) {
    if (auto st = validateTrustAnchor(anchor); !st) return base::MakeError("validation failed: " + st.error());
  } else if (!update_time) {
    logger_.Debug(fmt::format("Trust anchor version {} and trusted-time profile already current", anchor.Version));
    return {};
  }
  // Checked before the first command goes out, even if only the anchor is new, so a bad profile
  // stops the run with the receiver unchanged.
  if (profile) {
    if (auto st = validateTrustedTime(*profile); !st) {
      return base::MakeError("trusted-time validation failed: " + st.error());
    }
  }
  // The outcome is kept because it decides further down whether waiting for the anchor's MGA-ACKs
  // makes sense.
  const auto aiding = EnableMGAAckAiding(ctx);
  if (!aiding) {
    logger_.Warn("OSNMA: could not enable MGA-ACK aiding: " + aiding.error() +
                 " (will inject without ACK confirmation)");
  }
  drainMGAAckChan();
  const std::int64_t accuracy = profile ? profile->AccuracySeconds : kDefaultAccuracySeconds;
  if (auto st = InjectTimeUTC(ctx, kLeapSeconds, accuracy); !st) {
    logger_.Warn("OSNMA: could not inject MGA-INI-TIME_UTC: " + st.error() + " (OSNMA may lack trusted time)");
  } else if (profile) {
    // Recorded only for a real profile whose injection succeeded; sending the defaults leaves the
    // stored profile alone.
    std::unique_lock guard(mu_);
    currentTrustedTime_ = profile;
  }
  if (auto st = EnableOSNMA(ctx); !st) {
    logger_.Warn("OSNMA: could not enable CFG-GAL-USE_OSNMA: " + st.error() + " (proceeding with injection)");
  }
  if (auto st = EnableOsnmaTimesync(ctx); !st) {
    logger_.Warn("OSNMA: could not enable OSNMA_TIMESYNC: " + st.error() + " (proceeding with injection)");
  } else if (auto again = EnableOSNMA(ctx); !again) {
    logger_.Warn("OSNMA: could not re-enable CFG-GAL-USE_OSNMA after OSNMA_TIMESYNC: " + again.error() +
                 " (proceeding with injection)");
  }
  if (auto st = EnableRxmSfrbx(ctx); !st) {
    logger_.Warn("OSNMA: could not enable RXM-SFRBX: " + st.error() + " (will not get raw DVS/HS)");
  }
  if (!update_anchor) return {};
  // Drained again, because the acknowledgement of the time message may have arrived after its own
  // wait had ended.
  drainMGAAckChan();
  if (auto st = injectTrustAnchor(anchor); !st) return base::MakeError("injection failed: " + st.error());
  if (aiding) {
    // One deadline covers both answers: if the Merkle root's takes 4 s, the public key's has 1 s
    // left.
    const Context wait = ctx.WithTimeout(time_, kMgaAckWait);
    for (const char* name : {"Merkle Root", "Public Key"}) {
      if (auto st = WaitForMGAAck(wait, name); !st) logger_.Warn("OSNMA: " + st.error());
    }
  }
  {
    // Set only after injectTrustAnchor succeeded, so an anchor that could not be sent is not
    // remembered as the current one.
    std::unique_lock guard(mu_);
    currentAnchor_ = anchor;
  }
  StartVerification(ctx);
  return {};
}

// Sends the Merkle root first and then, if the anchor carries one, the public key. The key is
// decoded only after the root has gone out, so an error about the key does not mean that the
// receiver got nothing.
base::Status TrustBridge::injectTrustAnchor(const TrustAnchorData& anchor) {
  const auto root = base::DecodeHex(anchor.MerkleRootData);
  if (!root) return base::MakeError("failed to decode merkle root: " + root.error());
  const auto root_payload = MGAGalOSNMAMerkleRootPayload(*root, 0);
  if (!root_payload) return base::MakeError("failed to build merkle root message: " + root_payload.error());
  const auto root_frame = buildUBXMessage(ubx::kClassMga, kIdMgaGal, *root_payload);
  if (auto st = sendUBXMessage(root_frame, fmt::format("MGA-GAL-OSNMA_MERKLE (version {})", anchor.Version)); !st) {
    return base::MakeError("failed to inject merkle root: " + st.error());
  }
  // PKID is tested for presence and not for its value, so a key with PKID 0 is still injected.
  if (anchor.PublicKeyPoint.empty() || !anchor.PKID) {
    logger_.Debug("Trust anchor missing compressed public key point or PKID, skipping key injection");
    return {};
  }
  const auto point = base::DecodeHex(anchor.PublicKeyPoint);
  if (!point) return base::MakeError("failed to decode public key point: " + point.error());
  // A compressed point is one prefix byte plus the x coordinate: 1 + 32 bytes for P-256, 1 + 66
  // for P-521. The check must come before derivePubKeyType, which takes any length other than 67
  // for P-256 when the type text does not help.
  if (point->size() != 33 && point->size() != 67) {
    return base::MakeError(fmt::format("invalid public key length: {} bytes (expected 33 or 67)", point->size()));
  }
  const int key_type = derivePubKeyType(anchor.PKType, point->size());
  const auto key_payload = MGAGalOSNMAPublicKeyPayload(*point, *anchor.PKID, key_type);
  if (!key_payload) return base::MakeError("failed to build public key message: " + key_payload.error());
  const auto key_frame = buildUBXMessage(ubx::kClassMga, kIdMgaGal, *key_payload);
  if (auto st = sendUBXMessage(key_frame, fmt::format("MGA-GAL-OSNMA_PUBKEY (PKID {}, type {})", *anchor.PKID, key_type));
      !st) {
    return base::MakeError("failed to inject public key: " + st.error());
  }
  return {};
}

// Success means the message was sent; a missing or negative MGA-ACK is only logged. Callers drain
// the acknowledgement channel first, so that the wait in here does not pick up an old entry.
base::Status TrustBridge::InjectTimeUTC(const Context& ctx, int leap_seconds, std::int64_t accuracy_seconds) {
  auto device = Device();
  if (!device) return NoDevice();
  // The clock is read here, after the caller's fetches and switches, so their delay does not age
  // the injected time.
  const auto payload = MGAINITimeUTCPayload(env_.now(), leap_seconds, accuracy_seconds);
  if (!payload) return base::MakeError("failed to build MGA-INI-TIME_UTC: " + payload.error());
  const auto frame = buildUBXMessage(ubx::kClassMga, kIdMgaIniTimeUtc, *payload);
  if (auto st = device->SendRawUBX(frame); !st) return base::MakeError("failed to send MGA-INI-TIME_UTC: " + st.error());
  if (auto st = WaitForMGAAck(ctx.WithTimeout(time_, kTimeAckWait), "MGA-INI-TIME_UTC"); !st) {
    logger_.Debug("OSNMA: MGA-INI-TIME_UTC ACK: " + st.error() + " (time may still have been accepted)");
  }
  return {};
}

// Refreshes only the receiver's time, without touching the anchor or the OSNMA keys. Unlike
// fetchAndInject it has no default to fall back on: a failed fetch is an error, and a missing
// profile skips the round.
base::Status TrustBridge::injectTrustedTimeFromProxy(const Context& ctx) {
  if (!isEnabled()) return {};
  auto fetched = fetchLatestTrustedTime(ctx);
  if (!fetched) return base::MakeError("fetch failed: " + fetched.error());
  if (!fetched->has_value()) {
    logger_.Debug("Trusted-time re-injection: no profile from proxy (404), skipping");
    return {};
  }
  const TrustedTimeData profile = std::move(**fetched);
  if (auto st = validateTrustedTime(profile); !st) return base::MakeError("validation failed: " + st.error());
  if (auto st = EnableMGAAckAiding(ctx); !st) {
    logger_.Debug("Trusted-time re-injection: could not enable MGA-ACK: " + st.error());
  }
  drainMGAAckChan();
  if (auto st = InjectTimeUTC(ctx, kLeapSeconds, profile.AccuracySeconds); !st) {
    return base::MakeError("injection failed: " + st.error());
  }
  // The lock is taken only now, so readers of the stored profile do not wait for the network or
  // the receiver.
  std::unique_lock guard(mu_);
  currentTrustedTime_ = profile;
  return {};
}

base::Status TrustBridge::WaitForMGAAck(const Context& ctx, const std::string& name) {
  auto r = base::SelectUntil(time_, ctx.deadline, ctx.stop, mgaAckChan_);
  // Index 0 is the acknowledgement channel; any other result means the deadline passed or a stop
  // was requested, and ctx.Err() tells which.
  if (r.Index() != 0) return base::MakeError(fmt::format("MGA-ACK timeout for {}: {}", name, ctx.Err()));
  const mgaAckResult& ack = r.Get<0>();
  // Both conditions must hold: an answer flagged as accepted but with a non-zero infoCode is
  // reported as rejected.
  if (ack.Accepted && ack.InfoCode == 0) return {};
  return base::MakeError(fmt::format("MGA-ACK {} — rejected: infoCode={} ({}) msgId=0x{:02X}", name, ack.InfoCode,
                                     ack.InfoMsg, ack.MsgId));
}

// Starts the check in the background and returns at once. Entries that are done are removed first;
// erasing one joins its thread, which is quick because finished is the last thing the task sets.
// The task works on this bridge, so the bridge must outlive the threads in verifications_.
void TrustBridge::StartVerification(const Context& ctx) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard guard(verificationsMu_);
  std::erase_if(verifications_, [](const Verification& v) { return v.finished->load(); });
  // The 15 min count from now, not from whenever the task gets going.
  const Context limit = ctx.WithTimeout(time_, kVerificationLimit);
  verifications_.push_back({std::jthread([this, limit, finished](std::stop_token own) {
                              // Joins two reasons to stop: the caller's token and the thread's
                              // own, which the jthread destructor triggers. Without the second,
                              // destroying a running entry could block until the 15 min are over.
                              const base::StopAny stop{limit.stop, own};
                              const Context limited{stop.Token(), limit.deadline};
                              if (auto st = VerifyAuthentication(limited); !st) {
                                logger_.Warn("OSNMA background verification: " + st.error());
                              }
                              finished->store(true);
                            }),
                            finished});
}

// Counts the tasks still running without removing finished ones; that happens at the next
// StartVerification.
std::size_t TrustBridge::Verifications() {
  std::lock_guard guard(verificationsMu_);
  std::size_t running = 0;
  for (const auto& v : verifications_) running += v.finished->load() ? 0 : 1;
  return running;
}

base::Status TrustBridge::VerifyAuthentication(const Context& ctx) {
  // Discards signals left over from before this check, which would otherwise end it at once.
  while (osnmaVerified_.TryReceive()) {
  }
  base::Ticker ticker(time_, base::kSecond);
  pollOsnmaProgress(ctx);
  // A signal raised by this first poll does not count.
  while (osnmaVerified_.TryReceive()) {
  }
  for (;;) {
    // Index 0 is the one-second tick, index 1 the authentication signal, and anything else the
    // deadline or a stop.
    auto r = base::SelectUntil(time_, ctx.deadline, ctx.stop, ticker.C(), osnmaVerified_);
    if (r.Index() == 0) {
      pollOsnmaProgress(ctx);
      continue;
    }
    if (r.Index() == 1) {
      // One more poll after the signal, so the stored status is refreshed before the task ends.
      pollOsnmaProgress(ctx);
      ticker.Stop();
      return {};
    }
    logger_.Warn("OSNMA: authentication deadline reached");
    pollOsnmaProgress(ctx);
    ticker.Stop();
    return base::MakeError("OSNMA authentication timeout: no authenticated signals detected within deadline");
  }
}

// One polling round. A SEC-OSNMA answer with at least one authenticated satellite stores the count
// and raises the signal VerifyAuthentication waits for; a failed poll or a count of 0 leaves the
// stored count unchanged. The NAV-SIG and NAV-SAT polls go out in either case.
void TrustBridge::pollOsnmaProgress(const Context& ctx) {
  if (auto status = pollSecOsnma(ctx); status && status->AuthSVs > 0) {
    {
      std::lock_guard guard(osnmaAuthCountLock_);
      osnmaAuthCount_ = status->AuthSVs;
    }
    NotifyOSNMAAuthenticated();
  }
  if (auto st = pollNavSigStatus(); !st) logger_.Debug("OSNMA: NAV-SIG poll failed: " + st.error());
  if (auto st = pollNavSatStatus(); !st) logger_.Debug("OSNMA: NAV-SAT poll failed: " + st.error());
}

// Does nothing when the flag already has the wanted value. Otherwise it waits for a running
// fetchAndInject, then sends the switches; disabling goes in the reverse order of enabling.
base::Status TrustBridge::SetEnabled(const Context& ctx, bool enable) {
  std::lock_guard operation(operationMu_);
  if (enable == isEnabled()) return {};
  if (enable) {
    if (auto st = EnableOSNMA(ctx); !st) return st;
    if (auto st = EnableOsnmaTimesync(ctx); !st) return st;
  } else {
    if (auto st = DisableOsnmaTimesync(ctx); !st) return st;
    if (auto st = DisableOSNMA(ctx); !st) return st;
  }
  // Changed only after both steps succeeded, so after a failure the same call is not taken for a
  // repeat and can be tried again.
  setEnabled(enable);
  return {};
}

}  // namespace velkarin::gnss::osnma
