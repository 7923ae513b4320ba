#include "ptp/simulator/simulator.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/int128.h"
#include "discipline/statistics/interval_to_pps.h"
#include "ptp/client/client.h"
#include "ptp/client/subscriptions.h"
#include "ptp/controller/packet_stats.h"

namespace velkarin::ptp {

namespace {

constexpr std::array<std::uint8_t, 4> kSimulatedClockPrefix = {0xFF, 0x01, 0x69, 0xFE};
constexpr std::uint32_t kFirstSimulatedNumber = 1000;
constexpr std::uint8_t kSimulatedTypes[] = {kSync, kDelayResp};

// The origin a port carries while it simulates: the previous origin's
// description, VLAN, interface and identifier under the simulator's name.
std::shared_ptr<const Origin> SimulatorOrigin(const std::shared_ptr<const Origin>& previous) {
  auto origin = std::make_shared<CommonOrigin>();
  origin->OriginName = std::string(OriginTypeNames[3]);
  origin->OriginType = 3;
  if (previous) {
    origin->OriginDescription = previous->Description();
    origin->OriginVlan = previous->Vlan();
    origin->OriginIface = previous->Iface();
    origin->OriginIdentifier = previous->Identifier();
  }
  return origin;
}

}  // namespace

core::PTPPackets SimStats::Packets() const {
  core::PTPPackets p;
  p.Sync.In = sync_in_.load();
  p.FollowUp.In = follow_up_in_.load();
  p.DelayRequest.In = delay_req_in_.load();
  p.DelayRequest.Out = delay_req_out_.load();
  p.DelayResponse.In = delay_resp_in_.load();
  return p;
}

PortIDField GetPortIDForSimID(int i, std::uint16_t port_number) {
  PortIDField id;
  std::copy(kSimulatedClockPrefix.begin(), kSimulatedClockPrefix.end(), id.ClockIdentity.Id.begin());
  const std::uint32_t number = static_cast<std::uint32_t>(i) + kFirstSimulatedNumber;
  for (int b = 0; b < 4; ++b) id.ClockIdentity.Id[4 + b] = static_cast<std::uint8_t>(number >> (8 * b));
  id.PortNumber = port_number;
  return id;
}

base::Result<std::shared_ptr<Simulator>> Simulator::NewSimulator(SimulatorPort& port, int n) {
  if (n < 1 || n > kMaxSimulatedClients) {
    return base::MakeError(fmt::format("the number of simulated clients must be from 1 to {}", kMaxSimulatedClients));
  }
  const std::int8_t interval = port.GetActualSyncPPS();
  const base::Duration sync_period = discipline::IntervalToDuration(interval);
  if (sync_period <= base::Duration{0}) {
    return base::MakeError(fmt::format("no Sync interval from -7 to 7 seen yet ({})", interval));
  }
  std::shared_ptr<Simulator> simulator(new Simulator(port, n, sync_period));
  simulator->createSubscriptions();
  return simulator;
}

Simulator::Simulator(SimulatorPort& port, int n, base::Duration sync_period)
    : port_(port),
      signalling_(port.SimulatorSignalling()),
      numberOfClients_(n),
      ptpMode_(port.Mode()),
      period_(sync_period),
      localPortNumber_(signalling_.LocalPortId().PortNumber),
      stockMessage_(MakeDelayRequest({signalling_.SignallingVersion(), signalling_.SignallingDomain(), {}, 0}, false)),
      unicast_(port.DelayRequestsAreUnicast()),
      eventDestination_(port.SimulatorDestinations().Event),
      generalDestination_(port.SimulatorDestinations().General) {}

Simulator::~Simulator() { Stop(); }

void Simulator::createSubscriptions() {
  if (ptpMode_ != kModeUnicast) return;
  subscriptions_.reserve(static_cast<std::size_t>(numberOfClients_));
  for (int i = 0; i < numberOfClients_; ++i) {
    subscriptions_.push_back(std::make_unique<UnicastSubscriptions>(signalling_));
  }
}

void Simulator::Start() {
  task_ = std::jthread([this](std::stop_token stop) {
    // The agent's done ends the task as well as the simulator's own stop.
    std::stop_callback on_done(port_.SimulatorDone(), [this] { doneLocal_.request_stop(); });
    std::stop_callback on_stop(stop, [this] { doneLocal_.request_stop(); });
    RunSimulatorLoop(doneLocal_.get_token());
  });
}

void Simulator::Stop() {
  doneLocal_.request_stop();
  if (task_.joinable()) task_.join();
}

void Simulator::startSubscriptions() {
  const PortIDField remote = signalling_.RemotePortId();
  for (int i = 0; i < numberOfClients_; ++i) {
    const PortIDField local = GetPortIDForSimID(i, localPortNumber_);
    for (const std::uint8_t type : kSimulatedTypes) {
      subscriptions_[static_cast<std::size_t>(i)]->RenewOrCreate(generalDestination_, type, base::kSecond, remote,
                                                                 local);
    }
  }
}

void Simulator::stopSubscriptions() {
  base::TimeBase& time = port_.SimulatorTime();
  base::Duration next = time.Monotonic();
  bool paced = true;
  for (std::size_t i = 0; i < subscriptions_.size(); ++i) {
    if (paced && i > 0 && i % kCancelledClientsPerWake == 0) {
      next += kSimulatorWakeInterval;
      paced = time.SleepUntil(next, port_.SimulatorDone());
    }
    subscriptions_[i]->Stop();
  }
}

void Simulator::RunSimulatorLoop(std::stop_token stop) {
  if (ptpMode_ == kModeUnicast) startSubscriptions();
  base::TimeBase& time = port_.SimulatorTime();
  const base::Duration start = time.Monotonic();
  const auto n = static_cast<base::Int128>(numberOfClients_);
  const auto sync_ns = static_cast<base::Int128>(period_.count());
  std::uint64_t slots = 0;  // send slots used up, sent or dropped
  while (!stop.stop_requested()) {
    const base::Duration now = time.Monotonic();
    const auto due = static_cast<std::uint64_t>(static_cast<base::Int128>((now - start).count()) * n / sync_ns);
    // A wake-up far behind drops what it cannot send, as a ticker drops
    // missed ticks, rather than sending a burst.
    if (due > slots + kMaxSendsPerWake) slots = due - kMaxSendsPerWake;
    for (; slots < due && !stop.stop_requested(); ++slots) {
      ++counter_;
      sendSimulatorDelayRequest();
    }
    const auto next_ns = static_cast<std::int64_t>((static_cast<base::Int128>(slots + 1) * sync_ns + n - 1) / n);
    const base::Duration next = std::max(start + base::Duration{next_ns}, now + kSimulatorWakeInterval);
    if (!time.SleepUntil(next, stop)) break;
  }
  if (ptpMode_ == kModeUnicast) stopSubscriptions();
}

void Simulator::sendSimulatorDelayRequest() {
  const std::uint64_t i = counter_.load() % static_cast<std::uint64_t>(numberOfClients_);
  DelayRequestMessage message = stockMessage_;
  message.Hdr.SequenceId = static_cast<std::uint16_t>(i);
  message.Hdr.SourcePortIdentity = GetPortIDForSimID(static_cast<int>(i), localPortNumber_);
  message.Hdr.FlagField[0] = unicast_ ? kFlagUnicast : 0;
  message.Hdr.MessageLength = DelayRequestMessage::kSize;
  message.Timestamp = TimestampField::FromTime(port_.SimulatorTime().WallNow());
  // A fixed-size record always encodes.
  const auto bytes = message.Encode();
  port_.SendEvent(bytes, eventDestination_);
  stats_.CountDelayReqOut();
}

int Simulator::SimulatedIndex(const PortIDField& id) const {
  const auto& bytes = id.ClockIdentity.Id;
  if (id.PortNumber != localPortNumber_ || !std::equal(kSimulatedClockPrefix.begin(), kSimulatedClockPrefix.end(), bytes.begin())) {
    return -1;
  }
  std::uint32_t number = 0;
  for (int b = 0; b < 4; ++b) number |= static_cast<std::uint32_t>(bytes[4 + b]) << (8 * b);
  if (number < kFirstSimulatedNumber || number - kFirstSimulatedNumber >= static_cast<std::uint32_t>(numberOfClients_)) {
    return -1;
  }
  return static_cast<int>(number - kFirstSimulatedNumber);
}

bool Simulator::receiveSimulatorSyncMessage(const HeaderField& header) {
  const base::Duration now = port_.SimulatorTime().Monotonic();
  // The period follows the port's interval now; outside -7 to 7 it is 0
  // and every Sync passes.
  const base::Duration period = discipline::IntervalToDuration(port_.GetActualSyncPPS());
  if (!passedAny_.load() || lastSyncPassThroughTime_.load() + period <= now) {
    passedAny_ = true;
    lastSyncPassThroughTime_ = now;
    lastSyncPassThroughSequenceID_ = header.SequenceId;
    return false;
  }
  stats_.CountSyncIn();
  return true;
}

bool Simulator::receiveSimulatorFollowUpMessage(const HeaderField& header) {
  if (passedAny_.load() && header.SequenceId == lastSyncPassThroughSequenceID_.load()) return false;
  stats_.CountFollowUpIn();
  return true;
}

bool Simulator::receiveSimulatorDelayResponse(const PortIDField& requesting_port) {
  if (SimulatedIndex(requesting_port) < 0) return false;
  stats_.CountDelayRespIn();
  return true;
}

bool Simulator::receiveSimulatorTxTimestamp(const HeaderField& header) {
  if (header.GetType() != kDelayReq || SimulatedIndex(header.SourcePortIdentity) < 0) return false;
  stats_.CountDelayReqIn();
  return true;
}

void Simulator::receiveSimulatorGrantUnicastTransmissionTLV(const platform::UdpAddress& from,
                                                            const GrantUnicastTransmissionTLV& grant,
                                                            const PortIDField&, const PortIDField& target_port) {
  const int i = SimulatedIndex(target_port);
  if (i < 0 || subscriptions_.empty()) return;  // not ours: ignored
  // Renewal after a grant and the raised interval after a refusal follow
  // the port's own rule, without its log line or granted intervals.
  (void)subscriptions_[static_cast<std::size_t>(i)]->ApplyGrant(from, grant);
}

SimulatorSlot::SimulatorSlot() = default;
SimulatorSlot::~SimulatorSlot() {
  // The port is going away: end the task (and cancel the simulated
  // subscriptions) without putting the origin back.
  if (auto running = current_.exchange(nullptr)) running->Stop();
}

std::string SimulatorSlot::StartSimulator(SimulatorPort& port, int n) {
  std::lock_guard lock(mu_);
  // A running simulator is stopped first, or its task could never be
  // stopped again.
  (void)StopLocked();
  auto made = Simulator::NewSimulator(port, n);
  if (!made) return "Simulator not started: " + made.error();
  Statistics& stats = port.SimulatorSignalling().Stats();
  port_ = &port;
  previousOrigin_ = stats.GetOrigin();
  stats.SetOrigin(SimulatorOrigin(previousOrigin_));
  (*made)->Start();
  current_.store(*made);
  return "Simulator started";
}

std::string SimulatorSlot::StopSimulator() {
  std::lock_guard lock(mu_);
  return StopLocked();
}

std::string SimulatorSlot::StopLocked() {
  auto running = current_.exchange(nullptr);
  if (!running) return "Simulator not running";
  running->Stop();
  port_->SimulatorSignalling().Stats().SetOrigin(previousOrigin_);
  previousOrigin_.reset();
  return "Simulator stopped";
}

std::string SimulatorSlot::GetSimulatorStats() const {
  const auto running = current_.load();
  if (!running) return "simulator not running";
  return fmt::format("Simulated clients: {}\n\n", running->NumberOfClients()) +
         FormatPacketStats("IN", "OUT", running->Stats().Packets());
}

bool SimulatorSlot::Running() const { return current_.load() != nullptr; }

bool SimulatorSlot::receiveSimulatorSyncMessage(const HeaderField& header) {
  const auto running = current_.load();
  return running && running->receiveSimulatorSyncMessage(header);
}
bool SimulatorSlot::receiveSimulatorFollowUpMessage(const HeaderField& header) {
  const auto running = current_.load();
  return running && running->receiveSimulatorFollowUpMessage(header);
}
bool SimulatorSlot::receiveSimulatorDelayResponse(const PortIDField& requesting_port) {
  const auto running = current_.load();
  return running && running->receiveSimulatorDelayResponse(requesting_port);
}
bool SimulatorSlot::receiveSimulatorTxTimestamp(const HeaderField& header) {
  const auto running = current_.load();
  return running && running->receiveSimulatorTxTimestamp(header);
}
bool SimulatorSlot::receiveSimulatorGrantUnicastTransmissionTLV(const platform::UdpAddress& from,
                                                                const GrantUnicastTransmissionTLV& grant,
                                                                const PortIDField& source_port,
                                                                const PortIDField& target_port) {
  const auto running = current_.load();
  if (!running) return false;
  running->receiveSimulatorGrantUnicastTransmissionTLV(from, grant, source_port, target_port);
  return true;
}

}  // namespace velkarin::ptp
