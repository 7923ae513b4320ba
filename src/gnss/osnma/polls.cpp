// The bridge's status polls: once at start a full set, then NAV-TIMETRUSTED,
// SEC-OSNMA and SEC-SIG from their loops. Answers come back through the
// single-slot queues the receiver's callbacks fill.
#include <fmt/format.h>

#include "base/go_format.h"
#include "base/select.h"
#include "gnss/osnma/trust_bridge.h"

namespace velkarin::gnss::osnma {

namespace {
// Bounds one wait in WaitingPoll. pollOSNMAStatus makes five such waits in a row, so a receiver
// that answers none of them can hold it for up to 15 s.
constexpr base::Duration kPollWait = 3 * base::kSecond;
constexpr base::Duration kValGetTimeout = 2 * base::kSecond;
}  // namespace

// Empties the queue, sends the request and waits up to 3 s for an answer.
// True when an answer came (moved into *taken when given).
template <class T>
bool TrustBridge::WaitingPoll(const Context& ctx, Poll poll, base::Channel<T>& answers, const char* send_failed,
                              const char* no_answer, std::optional<T>* taken) {
  // The local shared_ptr keeps the device alive through the send even if SetGNSSDevice swaps it
  // meanwhile. Without a device the poll ends with no log line of its own.
  auto device = Device();
  if (!device) return false;
  // The callbacks drop a new message while the slot is taken. An answer left over from before
  // would be returned as the new one and shut out the real reply, so the slot is cleared before
  // the request goes out, not after.
  while (answers.TryReceive()) {
  }
  const auto frame = buildUBXMessage(poll.cls, poll.id, {});
  if (auto st = device->SendRawUBX(frame); !st) {
    // The text comes in as a parameter, so fmt cannot check it at compile time: send_failed must
    // be a valid format string with at most one placeholder, which gets the error.
    logger_.Debug(fmt::format(fmt::runtime(send_failed), st.error()));
    return false;
  }
  const Context wait = ctx.WithTimeout(time_, kPollWait);
  // With a single channel to select on, index 0 means an answer. A timeout and a stop of the
  // caller's context both give another index and log the same no_answer line.
  auto r = base::SelectUntil(time_, wait.deadline, wait.stop, answers);
  if (r.Index() != 0) {
    logger_.Debug(no_answer);
    return false;
  }
  if (taken != nullptr) *taken = std::move(r.template Get<0>());
  return true;
}

void TrustBridge::pollNavTimeTrusted(const Context& ctx) {
  WaitingPoll(ctx, kNavTimeTrustedPoll, navTimeTrustedChan_, "OSNMA status: failed to send NAV-TIMETRUSTED poll: {}",
              "OSNMA status: NAV-TIMETRUSTED poll timed out — receiver may not support this message");
}

void TrustBridge::pollSecSig(const Context& ctx) {
  WaitingPoll(ctx, kSecSigPoll, secSigChan_, "OSNMA status: failed to send SEC-SIG poll: {}",
              "OSNMA status: SEC-SIG poll timed out — receiver may not support this message");
}

void TrustBridge::pollNavPvt(const Context& ctx) {
  WaitingPoll(ctx, kNavPvtPoll, navPvtChan_, "OSNMA status: failed to send NAV-PVT poll: {}",
              "OSNMA status: NAV-PVT poll timed out");
}

void TrustBridge::pollNavTimeUTC(const Context& ctx) {
  WaitingPoll(ctx, kNavTimeUtcPoll, navTimeUTCChan_, "OSNMA status: failed to send NAV-TIMEUTC poll: {}",
              "OSNMA status: NAV-TIMEUTC poll timed out");
}

std::optional<ubx::UBXSecOsnmaPayload> TrustBridge::pollSecOsnma(const Context& ctx) {
  std::optional<ubx::UBXSecOsnmaPayload> status;
  // A true result means status has been filled, which the dereference below relies on.
  if (!WaitingPoll(ctx, kSecOsnmaPoll, secOsnmaChan_, "OSNMA status: failed to send SEC-OSNMA poll: {}",
                   "OSNMA status: SEC-OSNMA poll timed out", &status)) {
    return std::nullopt;
  }
  logSecOsnmaStatus(*status);
  return status;
}

void TrustBridge::logSecOsnmaStatus(const ubx::UBXSecOsnmaPayload& s) const {
  if (s.NoData || s.WrongData || s.WrongFlxMac || s.WrongMaclt) {
    logger_.Warn(fmt::format("SEC-OSNMA: warnings — noData={} wrongData={} wrongFlxMac={} wrongMaclt={}",
                             base::FormatBool(s.NoData), base::FormatBool(s.WrongData), base::FormatBool(s.WrongFlxMac),
                             base::FormatBool(s.WrongMaclt)));
  }
  // The per-satellite lines stay at Debug because a loop polls this status once a second.
  for (const auto& sv : s.SVAuth) {
    logger_.Debug(fmt::format("SEC-OSNMA: SV {} authentication status: {}", sv.SvId, sv.AuthStatus ? "OK" : "FAILED"));
  }
}

void TrustBridge::pollCfgGalUseOSNMA(const Context&) {
  if (!Device()) return;
  const auto frame = buildUBXMessage(ubx::kClassCfg, ubx::kIdValGet, CfgValGetGalUseOsnmaPayload());
  // The checks below match on the error's wording, so rewording the errors of the confirmed send
  // can turn an expected refusal into a log line.
  const auto st = sendUBXMessageConfirmed(frame, "CFG-VALGET (CFG-GAL-USE_OSNMA)", kValGetTimeout);
  if (st) return;
  // A receiver without the key says so with a NAK; that is no news.
  if (st.error().find("rejected") != std::string::npos || st.error().find("NAK") != std::string::npos) return;
  logger_.Debug("OSNMA status: CFG-GAL-USE_OSNMA query failed: " + st.error());
}

base::Status TrustBridge::pollNavSigStatus() {
  auto device = Device();
  if (!device) return base::MakeError("GNSS device not available");
  const auto frame = buildUBXMessage(kNavSigPoll.cls, kNavSigPoll.id, {});
  // Nothing waits for the reply: a good status says that the request was sent, not that the
  // receiver answered.
  if (auto st = device->SendRawUBX(frame); !st) return base::MakeError("failed to send NAV-SIG poll: " + st.error());
  logger_.Debug("OSNMA: NAV-SIG poll sent");
  return {};
}

base::Status TrustBridge::pollNavSatStatus() {
  auto device = Device();
  if (!device) return base::MakeError("GNSS device not available");
  const auto frame = buildUBXMessage(kNavSatPoll.cls, kNavSatPoll.id, {});
  if (auto st = device->SendRawUBX(frame); !st) return base::MakeError("failed to send NAV-SAT poll: " + st.error());
  return {};
}

// Runs the polls one after another on the caller's thread. Start calls it before it makes the
// loops, so no loop is yet draining a queue that a poll here waits on. The device is checked up
// front to log its absence once; the polls still check again, as it can change between them.
void TrustBridge::pollOSNMAStatus(const Context& ctx) {
  if (!Device()) {
    logger_.Debug("OSNMA status: GNSS device not available");
    return;
  }
  pollCfgGalUseOSNMA(ctx);
  pollNavTimeTrusted(ctx);
  (void)pollSecOsnma(ctx);
  pollSecSig(ctx);
  (void)pollNavSigStatus();
  pollNavPvt(ctx);
  pollNavTimeUTC(ctx);
}

}  // namespace velkarin::gnss::osnma
