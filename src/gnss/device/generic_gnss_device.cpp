/*
 * Sends UBX frames to a receiver, waits for acknowledgements and keeps the state its answers
 * report. The configuration senders build a message and pass it through RunSender to
 * processConfirmedCommand, which makes it current, writes it and polls its status until
 * SettleAcknowledgement, a timer or the poll limit ends the wait. The acknowledgement must
 * therefore come from a thread other than the waiting one. Separate mutexes guard the commands,
 * the module and debug flag, the last command's name and the security summary. A process-wide
 * device slot and a handler registry stand apart from the class.
 */
#include "gnss/device/generic_gnss_device.h"

#include <fmt/format.h>

#include "base/go_format.h"
#include "base/stdout.h"
#include "gnss/ubx/conf/conf.h"
#include "gnss/ubx/tables.h"

namespace velkarin::gnss::device {

namespace {

constexpr base::Duration kSenderTimeout = base::kSecond;
// 50 checks 100 ms apart limit a wait to about 5 s, whatever longer timeout the command carries.
constexpr int kStatusChecks = 50;
constexpr base::Duration kCheckInterval = 100 * base::kMillisecond;

}  // namespace

std::string String(ConfirmedCommandStatus status) {
  switch (status) {
    case kQueued: return "Queued";
    case kRunning: return "Running";
    case kSuccess: return "Success";
    case kFailure: return "Failure";
    case kTimedOut: return "Timed Out";
  }
  // Reached only for a value outside the enumerators, which an int-based enum can hold.
  return "Unknown";
}

base::Result<std::shared_ptr<RawUBXMessage>> NewRawUBXMessage(std::span<const std::uint8_t> frame) {
  // The size check comes first because the code below reads bytes 0 to 5.
  if (frame.size() < ubx::kFrameOverhead) {
    return base::MakeError(fmt::format("UBX message too short: {} bytes (minimum 8)", frame.size()));
  }
  if (frame[0] != ubx::kSync1 || frame[1] != ubx::kSync2) {
    return base::MakeError(fmt::format("invalid UBX sync bytes: 0x{:02X} 0x{:02X}", frame[0], frame[1]));
  }
  ubx::UBXMessageHeader header;
  header.Class = frame[2];
  header.ID = frame[3];
  // The length is little-endian: bytes 0x09 0x01 give 9 | 1 << 8 = 265.
  header.Length = static_cast<std::uint16_t>(frame[4] | frame[5] << 8);
  return std::make_shared<RawUBXMessage>(header, ubx::Bytes(frame.begin(), frame.end()));
}

GenericGNSSDevice::GenericGNSSDevice(core::Logger logger, std::shared_ptr<ReceiverPort> port, base::TimeBase& time,
                                     base::TimerService& timers)
    : logger_(std::move(logger)), port_(std::move(port)), time_(time), timers_(timers) {}

// Reads the module at call time, so the layers can change once SetGnssModule has been called.
int GenericGNSSDevice::getLayersValue() const {
  return GnssModule() == ubx::kModelRamOnly ? ubx::kLayerRam : ubx::kLayerRam | ubx::kLayerBbr | ubx::kLayerFlash;
}

ConfirmedCommandStatus GenericGNSSDevice::RunSender(std::unique_ptr<ubx::UBXValMessage> message,
                                                    const char* last_command, const char* key_name,
                                                    const char* info_format, bool enable) {
  // A message that could not be built fails here, before the command queue or the last command's
  // name is touched.
  if (!message) {
    logger_.Error(fmt::format("failed to build {} message", key_name));
    return kFailure;
  }
  message->Payload.Layers = static_cast<std::uint8_t>(getLayersValue());
  {
    // The name is stored before the command gets its turn, so with several callers it may belong
    // to one that is still waiting to be sent.
    std::lock_guard guard(ubxLock_);
    ubxLastCommand_ = last_command;
  }
  ConfirmedCommand command{std::shared_ptr<ubx::UBXMessage>(std::move(message)), kQueued, kSenderTimeout};
  const ConfirmedCommandStatus status = processConfirmedCommand(command);
  // A null format means the sender wants no Info line. Otherwise its first placeholder takes the
  // flag and its second the final status.
  if (info_format != nullptr) {
    logger_.Info(fmt::format(fmt::runtime(info_format), base::FormatBool(enable), String(status)));
  }
  return status;
}

ConfirmedCommandStatus GenericGNSSDevice::EnableGalileoOSNMA(bool enable) {
  auto message = ubx::MakeValSetCfgGalUseOSNMAMessage(enable);
  if (message) {
    // Layers is filled in before encoding so that the dump shows the bytes RunSender will send;
    // RunSender sets the field again. If encoding fails, only the dump is skipped here, and
    // processConfirmedCommand reports the error.
    message->Payload.Layers = static_cast<std::uint8_t>(getLayersValue());
    if (auto frame = message->ToBytes(); frame.ok()) {
      logger_.Info(fmt::format("CFG-GAL-USE_OSNMA hex dump ({} bytes): {}", frame->size(), base::HexBytes(*frame)));
    }
  }
  return RunSender(std::move(message), "CfgGalUseOSNMA", "CFG-GAL-USE_OSNMA", "CFG-GAL-USE_OSNMA set to {}. Cmd: {}",
                   enable);
}

ConfirmedCommandStatus GenericGNSSDevice::SetNavspgOnlyAuthdata(bool enable) {
  return RunSender(ubx::MakeValSetCfgNavspgOnlyAuthdataMessage(enable), "CfgNavspgOnlyAuthdata",
                   "CFG-NAVSPG-ONLY_AUTHDATA", "CFG-NAVSPG-ONLY_AUTHDATA set to {}. Cmd: {}", enable);
}

ConfirmedCommandStatus GenericGNSSDevice::SetNav2NavspgOnlyAuthdata(bool enable) {
  return RunSender(ubx::MakeValSetCfgNav2NavspgOnlyAuthdataMessage(enable), "CfgNav2NavspgOnlyAuthdata",
                   "CFG-NAV2-NAVSPG_ONLY_AUTHDATA", "CFG-NAV2-NAVSPG_ONLY_AUTHDATA set to {}. Cmd: {}", enable);
}

ConfirmedCommandStatus GenericGNSSDevice::SetOsnmaTimesync(bool enable) {
  return RunSender(ubx::MakeValSetCfgGalOsnmaTimesyncMessage(enable), "CfgGalOsnmaTimesync", "CFG-GAL-OSNMA_TIMESYNC",
                   "CFG-GAL-OSNMA_TIMESYNC set to {}. Cmd: {}", enable);
}

ConfirmedCommandStatus GenericGNSSDevice::EnableMGAAckAiding(bool enable) {
  return RunSender(ubx::MakeValSetCfgNavspgAckAidingMessage(enable), "CfgNavspgAckAiding", "CFG-NAVSPG-ACKAIDING",
                   nullptr, enable);
}

// The output rate is always 1: the bridge only ever asks for the raw
// subframes to be on.
ConfirmedCommandStatus GenericGNSSDevice::EnableRxmSfrbxOutput(bool enable) {
  const std::uint32_t key = ubx::conf::kCfgMsgoutUbxRxmSfrbxUart1;
  return RunSender(ubx::MakeValSetCfgMsgoutMessage(std::span(&key, 1)), "CfgMsgoutRxmSfrbx",
                   "CFG-MSGOUT-UBX_RXM_SFRBX", nullptr, enable);
}

ConfirmedCommandStatus GenericGNSSDevice::SetOnlyAuthenticatedNavData(bool enable) {
  const ConfirmedCommandStatus first = SetNavspgOnlyAuthdata(enable);
  if (first != kSuccess) return first;
  return SetNav2NavspgOnlyAuthdata(enable);
}

// Bypasses the confirmed commands: it does not wait for a running one, nor for any acknowledgement
// of its own frame.
base::Status GenericGNSSDevice::SendRawUBX(std::span<const std::uint8_t> frame) {
  if (!port_) return base::MakeError("serial port not initialized");
  if (auto st = port_->Write(frame); !st) return base::MakeError("failed to write to serial port: " + st.error());
  bool debug;
  {
    std::lock_guard guard(stateLock_);
    // The flag is copied under the lock so that printing happens without holding it.
    debug = debug_;
  }
  if (debug) base::PrintLine(fmt::format("SendRawUBX: sent {} bytes", frame.size()));
  return {};
}

std::pair<ConfirmedCommandStatus, base::Status> GenericGNSSDevice::SendRawUBXConfirmed(
    std::span<const std::uint8_t> frame, base::Duration timeout) {
  // The second member of the result reports only a malformed frame. A refusal, a timeout or an
  // encoding failure shows in the first member alone.
  auto message = NewRawUBXMessage(frame);
  if (!message) return {kFailure, base::MakeError("invalid UBX message: " + message.error())};
  ConfirmedCommand command{std::move(message.value()), kQueued, timeout};
  return {processConfirmedCommand(command), {}};
}

// A failed write is logged and not returned, so a confirmed command goes on waiting and, with no
// answer, ends as kTimedOut.
void GenericGNSSDevice::writeBytesToSerialPort(std::span<const std::uint8_t> bytes) {
  base::Status st = port_ ? port_->Write(bytes) : base::MakeError("serial port not initialized");
  if (!st) logger_.Error(fmt::format("error writing to serial port: {}\n", st.error()));
}

ConfirmedCommandStatus GenericGNSSDevice::ReadStatus(const ConfirmedCommand& command) {
  // Status is changed by the reading and timer threads, so even a single read needs the lock.
  std::lock_guard guard(confirmedCommands_->lock);
  return command.Status;
}

ConfirmedCommandStatus GenericGNSSDevice::processConfirmedCommand(ConfirmedCommand& command) {
  auto& q = *confirmedCommands_;
  // Held until return, so other callers queue up here. Being declared before finish, it is
  // released only after Finish has cleared Current. The order is always processOneLock first, then
  // lock.
  std::lock_guard one(q.processOneLock);
  std::uint64_t generation;
  {
    std::lock_guard guard(q.lock);
    q.Current = &command;
    // The timer below keeps this number: one set for command 7 that fires while command 8 is
    // current sees the difference and does nothing.
    generation = ++q.generation;
  }
  // Declared before finish so that it still exists when Finish cancels it. If encoding fails, the
  // handle is still the default one.
  base::TimerHandle timer;
  // Every way out: the timer can no longer reach this command, and it is no
  // longer current, so neither a late expiry nor a late ACK touches it.
  struct Finish {
    GenericGNSSDevice* self;
    base::TimerHandle* timer;
    ~Finish() {
      self->timers_.Cancel(*timer);
      std::lock_guard guard(self->confirmedCommands_->lock);
      self->confirmedCommands_->Current = nullptr;
    }
  } finish{this, &timer};

  auto frame = command.Message->ToBytes();
  if (!frame) {
    logger_.Error(fmt::format("unable to encode ubx messsage: {}", frame.error()));
    return kFailure;
  }
  // Running before the write: an ACK that arrives while the write returns
  // must find the command waiting for it.
  {
    std::lock_guard guard(q.lock);
    command.Status = kRunning;
  }
  writeBytesToSerialPort(*frame);
  // The timeout counts from the end of the write. The lambda holds the shared queue and the number
  // rather than the command's address, since the command belongs to the caller and may be gone.
  // Testing for kRunning lets an acknowledgement that came first stand.
  timer = timers_.Schedule(command.Timeout, [queue = confirmedCommands_, generation] {
    std::lock_guard guard(queue->lock);
    if (queue->Current != nullptr && queue->generation == generation && queue->Current->Status == kRunning) {
      queue->Current->Status = kTimedOut;
    }
  });
  for (int i = 0; i < kStatusChecks; ++i) {
    // Relies on the enumerator order: everything above kRunning is final. An ACK arriving after
    // 120 ms is noticed at the third check, about 200 ms in.
    if (const auto status = ReadStatus(command); status > kRunning) return status;
    time_.SleepFor(kCheckInterval, {});
  }
  return kTimedOut;
}

void GenericGNSSDevice::SettleAcknowledgement(std::uint8_t cls, std::uint8_t id, bool ack) {
  auto& q = *confirmedCommands_;
  std::lock_guard guard(q.lock);
  // A command that has not been written yet or is already settled is left alone, so a late NAK
  // cannot turn kTimedOut or kSuccess into kFailure.
  if (q.Current == nullptr || q.Current->Status != kRunning) return;
  const auto header = q.Current->Message->GetHeader();
  if (header.Class != cls || header.ID != id) return;
  q.Current->Status = ack ? kSuccess : kFailure;
}

bool GenericGNSSDevice::HasCurrentCommand() {
  std::lock_guard guard(confirmedCommands_->lock);
  return confirmedCommands_->Current != nullptr;
}

void GenericGNSSDevice::SetGnssModule(int model) {
  std::lock_guard guard(stateLock_);
  gnssModule_ = model;
}

int GenericGNSSDevice::GnssModule() const {
  std::lock_guard guard(stateLock_);
  return gnssModule_;
}

void GenericGNSSDevice::SetDebug(bool debug) {
  std::lock_guard guard(stateLock_);
  debug_ = debug;
}

std::string GenericGNSSDevice::UbxLastCommand() const {
  std::lock_guard guard(ubxLock_);
  return ubxLastCommand_;
}

// The window summary follows each SEC-OSNMA answer; DSM authentication,
// once seen, stays latched until it is reset.
void GenericGNSSDevice::RecordSecOsnma(const ubx::UBXSecOsnmaPayload& p) {
  std::lock_guard guard(securityLock_);
  // A status of 1 followed by a status of 0 leaves the flag true; the other summary fields take
  // the newest values.
  if (p.DSMAuthStatus != 0) secOsnmaDSMAuth_ = true;
  secOsnmaWindowSummary_.AuthSVs = p.AuthSVs;
  secOsnmaWindowSummary_.TeslaAuth = p.TeslaKeyAuthStatus != 0;
  secOsnmaWindowSummary_.DSMAuth = secOsnmaDSMAuth_;
  secOsnmaWindowSummary_.SVAuth = p.SVAuth;
  securitySnapshot_.OsnmaWindowSummary = secOsnmaWindowSummary_;
}

void GenericGNSSDevice::ResetOSNMADSMAuthLatched() {
  // The latch, the summary and the snapshot change under one lock, so no reader sees them
  // disagree. The next nonzero DSMAuthStatus sets the latch again.
  std::lock_guard guard(securityLock_);
  secOsnmaDSMAuth_ = false;
  secOsnmaWindowSummary_.DSMAuth = false;
  securitySnapshot_.OsnmaWindowSummary = secOsnmaWindowSummary_;
}

SecuritySnapshot GenericGNSSDevice::GetSecuritySnapshot() const {
  std::lock_guard guard(securityLock_);
  // Returns a copy, SVAuth included, which later messages do not alter.
  return securitySnapshot_;
}

bool GenericGNSSDevice::SecOsnmaDSMAuth() const {
  std::lock_guard guard(securityLock_);
  return secOsnmaDSMAuth_;
}

namespace {

struct DeviceSlot {
  std::mutex mu;
  std::shared_ptr<GenericGNSSDevice> device;
};
DeviceSlot& TheDeviceSlot() {
  // Allocated once and never deleted, so it stays usable by threads and static destructors that
  // run during process exit.
  static auto* slot = new DeviceSlot();
  return *slot;
}

struct HandlerRegistry {
  std::shared_mutex mu;
  OsnmaCommandHandlers handlers;
};
HandlerRegistry& TheHandlers() {
  static auto* registry = new HandlerRegistry();
  return *registry;
}

}  // namespace

std::shared_ptr<GenericGNSSDevice> CurrentGNSSDevice() {
  auto& slot = TheDeviceSlot();
  std::lock_guard guard(slot.mu);
  // The returned pointer shares ownership, so a caller's device survives a later replacement of
  // the slot.
  return slot.device;
}

void SetCurrentGNSSDevice(std::shared_ptr<GenericGNSSDevice> device) {
  auto& slot = TheDeviceSlot();
  std::lock_guard guard(slot.mu);
  slot.device = std::move(device);
}

void SetOSNMACLIHandlers(std::function<base::Status()> enable, std::function<base::Status()> disable) {
  auto& r = TheHandlers();
  std::unique_lock guard(r.mu);
  // Both handlers are replaced in one step, so a reader never gets one from each of two
  // registrations.
  r.handlers = {std::move(enable), std::move(disable)};
}

OsnmaCommandHandlers GetOSNMACLIHandlers() {
  auto& r = TheHandlers();
  std::shared_lock guard(r.mu);
  // Handlers are copied out, so they run without the lock and may themselves call
  // SetOSNMACLIHandlers.
  return r.handlers;
}

}  // namespace velkarin::gnss::device
