#pragma once
// The master side of a PTP port instance: it announces the port's clock,
// sends Sync and Announce from a 128 Hz tick and answers delay requests.
// The port instance makes it, starts it at once, forwards to it the
// datagrams that concern a master and passes on best-master changes, clock
// quality and TAI offsets.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/serial_executor.h"
#include "base/time_base.h"
#include "core/config/config.h"
#include "core/logging/logger.h"
#include "platform/net_interfaces.h"
#include "ptp/common/messages.h"
#include "ptp/common/statistics.h"
#include "base/stop_any.h"
#include "ptp/foreignclocks/foreign_clocks.h"
#include "ptp/server/send_batch.h"
#include "ptp/server/tx_queue.h"
#include "ptp/server/unicast_manager.h"
#include "ptp/sockets/ptp_socket.h"

namespace velkarin::ptp {

// A Delay_Req or Sync with this first-flag bit is a simplified unicast
// exchange.
inline constexpr std::uint8_t kFlagSPTP = kFlagProfileSpecific1;

// The host clock of the served interface, as a TAI notice reads it.
struct HostClockOffset {
  base::Duration StaticOffset{};
  int Strategy = 0;  // 1: the clock keeps TAI
};

// What the master side takes from the process; tests give their own.
struct ServerEnvironment {
  base::TimeBase* time = nullptr;                  // null: the real time base
  std::function<base::WallTime()> precise_time{};  // empty: the process's precise clock
  const platform::NetInterfaces* interfaces = nullptr;  // null: the host's
  // The host clock for an interface name; none without host clocks.
  std::function<std::optional<HostClockOffset>(std::string_view iface)> host_clock{};
  std::uint8_t version = kVersion2008;  // the header's version byte
  std::vector<std::string> synchronise_tx{};  // the transmit serialisation settings
  // Each own stamped transmission the master side takes back from its
  // socket, as the controller's packet statistics count what it routes.
  std::function<void(const Message&)> seen_own_transmission{};
};

struct StockMessages {
  SyncMessage sync{};
  FollowUpMessage followup{};
  DelayResponseMessage delayResponse{};
  AnnounceMessage announce{};
  SignallingMessage signalling{};
};

// Largest datagram a master side encodes.
inline constexpr std::size_t kWriteBufferSize = 128;

struct MessageSpecific {
  std::int8_t logInterval = 0;
  std::uint64_t nthPacket = 0;
  std::uint16_t sequenceNumber = 0;
  std::array<std::uint8_t, kWriteBufferSize> writeBuffer{};
};

class State {
 public:
  static constexpr int kNotBMC = 0;
  static constexpr int kBMC = 1;
  int Get() const {
    std::lock_guard guard(lock_);
    return state_;
  }
  void Set(int state) {
    std::lock_guard guard(lock_);
    state_ = state;
  }

 private:
  mutable std::mutex lock_;
  int state_ = kNotBMC;
};

struct Internals {
  PortIDField portID{};
  Destinations destinations{};
  Destinations peerDelayDestinations{};
  StockMessages stockMessages{};
  // The sequence numbers of sync and announce and the tick counter are the
  // tick's own (under the tick lock); the sync and announce buffers serve
  // the simplified exchange's replies, under `lock`.
  MessageSpecific sync{}, followup{}, delay{}, announce{}, signalling{};
  std::uint64_t tickCounter = 0;
  // Guards the stock messages, `onestep` and the receiver's encoding
  // buffers. The tick holds it only while it copies the templates, never
  // across its sends, so an answer never waits for a timeslot.
  std::mutex lock;
  bool onestep = true;
  int iface = 0;
  State state{};
  Statistics* stats = nullptr;
  ForeignClocks* foreignclocksContext = nullptr;
  std::vector<std::uint8_t> hwaddr{};
  std::int64_t asymmetryCompensation = 0;
  bool stopAutomaticClockQualityUpdates = false;
  base::Duration systemTai{};
  base::Duration phcOffset{};
};

// What one tick sends from: copies of the templates taken under the port's
// lock, its own encoding buffer and the sends of the slot being served.
// Only the tick touches it (under the tick lock); the vector keeps its
// room, so a tick allocates nothing once the largest slot has been seen.
struct TickState {
  SyncMessage sync{};
  AnnounceMessage announce{};
  bool onestep = true;
  std::array<std::uint8_t, kWriteBufferSize> buffer{};
  struct Target {
    platform::UdpAddress to{};
    std::uint8_t type = 0;
    std::uint16_t sequence = 0;
  };
  std::vector<Target> targets{};
};

// Ticks a second and the period of one.
inline constexpr int kTicksPerSecond = 128;
inline constexpr base::Duration kTickPeriod{7'812'500};
// Seconds between two sweeps of expired subscriptions.
inline constexpr std::uint64_t kSweepSeconds = 5;
// Ticks counted before the first send.
inline constexpr std::uint64_t kSilentTicks = 2000;

class Server {
 public:
  // A stopped master side. Ends the process on an interval outside -7..7 or
  // an interface that does not exist.
  static std::unique_ptr<Server> NewServer(const Channels& port_channels, PTPSockets sockets,
                                           RawPTPSocket* raw_socket, Statistics* stats,
                                           ForeignClocks* foreign_clocks, const core::ClockConfig& config,
                                           PortIDField port_id, ServerEnvironment env = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets the destinations and starts the receiver and the tick.
  void Start();
  std::shared_ptr<base::Channel<Message>> GetMessageChannel() const { return channels_.MsgChannel; }

  void DoBMCReset(const ForeignClock& best);
  void InitialiseTessarin(bool serve);
  base::Status UpdateAnnounceMessage(const AnnounceMesageUpdate& update);
  void UpdateTAI(base::Duration offset);
  std::vector<std::string> GetUnicastMasterTableCandidates() const { return clockConfig_.unicast_master_table; }
  void SetUnicastMasterTable(std::vector<std::string>) {}

  // One tick of the 128 Hz loop (the tick task calls it; tests too).
  void DoPeriodicTasks();
  // One forwarded datagram, as the receiver task handles it.
  void HandleMessage(const Message& message);

  // The seconds table (major) or the fractional one, as text.
  std::string GetTimeslotInformation(bool major) const;
  // Hands the subscription counts to the statistics, from a short task.
  void UpdateSubscriberStats();
  UnicastManager* GetUnicastManager() const { return unicastManager_.get(); }
  // Waits until the short tasks posted so far have run (tests).
  void Drain();

  int GetState() const { return internals_.state.Get(); }
  bool OneStep();
  StockMessages GetStockMessages();
  const MessageSpecific& Intervals(int type) const;
  const core::Logger& GetLogger() const { return logger_; }

 private:
  Server(const Channels& port_channels, PTPSockets sockets, RawPTPSocket* raw_socket,
         const core::ClockConfig& config, ServerEnvironment env);
  void setIntervals();
  void setIface();
  void setNthCycles();
  void initInternals(PortIDField port_id, Statistics* stats, ForeignClocks* foreign_clocks);
  void initStockMessages();
  void runMessageReceiver(std::stop_token stop);
  void run(std::stop_token stop);
  void updateStockMessageFlagField();
  base::WallTime now() const { return env_.precise_time(); }

  // Exchanges.
  void sendSyncMessage();
  void sendAnnounceMessage();
  // Gathered into the tick's batch of that socket.
  void sendUnicastSyncMessage(const platform::UdpAddress& to, std::uint16_t sequence);
  void sendUnicastAnnounceMessage(const platform::UdpAddress& to, std::uint16_t sequence);
  // Sends what the timeslot gathered.
  void flushBatches();
  // `followups`: the batch the Follow_Up is gathered into; none sends it
  // at once.
  void receiveSyncMessage(const Message& message, SendBatch* followups = nullptr);
  void receiveDelayRequestMessage(const Message& message);
  void receivePeerDelayRequestMessage(const Message& message);
  void receivePeerDelayResponseMessage(const Message& message);
  void sendFollowUpMessage(const Message& message, SendBatch* followups);
  // A round of own stamped transmissions, straight from the socket's
  // reader: each handled as the receiver would, their Follow_Ups sent
  // together.
  void takeOwnReports(std::span<MessageData> reports);
  void sendDelayResponse(const Message& message);
  // Unicast negotiation and the timeslot service.
  void receiveSignallingMessage(const Message& message);
  void receiveRequestUnicastTransmissionTLV(const Message& message, const SignallingMessage& signalling,
                                            const TLVView& tlv);
  void receiveCancelUnicastTransmissionTLV(const Message& message, const SignallingMessage& signalling,
                                           const TLVView& tlv);
  std::int8_t lowestGrantedInterval(std::uint8_t type) const;
  MessageOrigin signallingOrigin();
  void sendGrantUnicastTransmission(std::uint8_t type, std::uint32_t duration, std::int8_t interval,
                                    const platform::UdpAddress& to, const PortIDField& target);
  void sendAckCancelUnicastTransmission(std::uint8_t type, const platform::UdpAddress& to,
                                        const PortIDField& target);
  void processTimeslot(int table, std::size_t slot);
  void removeExpiredEntries();
  void serveUnicast();
  // The simplified unicast exchange.
  void receiveSPTPDelayRequestMessage(const Message& message);
  void receiveSPTPSyncMessage(const Message& message);
  // Returns the precise time read just before the write.
  base::WallTime sendSPTPSyncMessage(const platform::UdpAddress& from, base::WallTime received,
                                     std::uint16_t sequence);
  void sendSPTPAnnounceMessage(const platform::UdpAddress& to, base::WallTime sent_at, std::uint16_t sequence);
  // `stamp`: an event message whose transmit stamp comes back (Sync,
  // Pdelay_Resp), for the two-step follow-up.
  void send(PTPSocket* socket, MessageSpecific& specific, std::size_t size, const platform::UdpAddress& to,
            bool stamp = false);
  void send(PTPSocket* socket, std::span<const std::uint8_t> bytes, const platform::UdpAddress& to,
            bool stamp = false);
  // The own multicast Announce, as the port's foreign-master records would
  // have heard it looped back.
  void feedOwnAnnounce(const AnnounceMessage& announce, std::span<const std::uint8_t> bytes);
  // Runs a subscription change on the grant task, behind the grants posted
  // before it; dropped, unanswered, when that task cannot take it.
  template <class F>
  void inOrder(F change);
  void processTxQueue();

  std::stop_token done_;
  core::Logger logger_;
  std::uint8_t domain_;
  Internals internals_;
  Channels channels_;
  PTPSockets sockets_;
  // Kept for a layer-2 transport; this platform sends over UDP only.
  [[maybe_unused]] RawPTPSocket* rawSocket_;
  core::ClockConfig clockConfig_;
  ServerEnvironment env_;
  std::unique_ptr<UnicastManager> unicastManager_;
  std::mutex signallingLock_;  // the signalling sequence, shared by the receiver and the grant tasks
  base::SerialExecutor tasks_;
  TxQueue txQueue_{&tasks_};
  GlobalSyncItem* globalSync_ = nullptr;
  // One tick at a time (the tick task, and tests calling DoPeriodicTasks).
  std::mutex tickLock_;
  TickState tick_;
  // The tick's unicast sends, gathered per socket; used by the tick only.
  SendBatch syncBatch_{sockets_.Event};
  SendBatch announceBatch_{sockets_.General};
  // Where the own stamped sends come back (ownReports_, on the socket's
  // reader) and count a lost stamp (the port's statistics).
  std::shared_ptr<ReportSink> ownReports_;
  StampRoute stampRoute_;
  // The Follow_Ups of one round of ownReports_; used under its lock only.
  SendBatch followUpBatch_{sockets_.General};
  base::StopAny stop_;
  std::jthread receiver_;
  std::jthread ticker_;
};

// The time a datagram was received, or an own one sent: the external stamp
// when there is one, else the application's.
base::WallTime ReceiveTime(const MessageData& data);

}  // namespace velkarin::ptp
