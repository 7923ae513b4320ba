#pragma once
// A PTP port instance: the client side of one configured PTP source. It
// takes the datagrams the controller routes to it from its inbox, follows
// the best master that foreign-master selection names for its domain,
// measures its offset from that master (Sync, Follow_Up, Delay_Req and
// Delay_Resp, or the peer-delay exchange), files the timestamps into its
// per-sequence Offsets store, which hands each result to the servo, and
// publishes its load once a second.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/select.h"
#include "base/timer_service.h"
#include "base/result.h"
#include "base/time_base.h"
#include "core/config/config.h"
#include "core/events/event_sink.h"
#include "core/identities/identity.h"
#include "core/logging/logger.h"
#include "core/sources/single_observation.h"
#include "core/sources/time_source_configuration.h"
#include "discipline/statistics/std_dev.h"
#include "platform/net_interfaces.h"
#include "ptp/client/validation.h"
#include "ptp/common/statistics.h"
#include "base/stop_any.h"
#include "ptp/foreignclocks/foreign_clocks.h"
#include "ptp/identity/peer_identity.h"
#include "ptp/simulator/simulator.h"
#include "ptp/client/signalling.h"
#include "ptp/client/subscriptions.h"
#include "ptp/server/server.h"
#include "ptp/sockets/ptp_socket.h"

namespace velkarin::ptp {

class Offsets;
class PacketThrottling;
struct OffsetsConfig;

// The clock quality the host announces, as the servo hands it on.
struct ClockQualityUpdate {
  std::uint8_t ClockClass = 0;
  std::uint8_t ClockAccuracy = 0;
  std::uint16_t OffsetScaledLogVariance = 0;
  std::uint8_t TimeSource = 0;
  bool Traceable = false;
};

// Port modes.
inline constexpr int kModeMulticast = 1;
inline constexpr int kModeUnicast = 2;
inline constexpr int kModeHybrid = 3;

// The types a unicast instance subscribes to from its selected master.
inline constexpr std::array<std::uint8_t, 2> kMasterSubscriptionTypes{kSync, kDelayResp};

// Datagrams an instance's inbox holds, and as many of its own transmissions
// in their lane; the controller drops what a full one cannot take, so a
// stalled instance holds up no other. The inbox holds a whole burst of
// control traffic while the instance's tasks wait to be run on a busy host
// (the CANCELs of a load simulator's stop, two per client, beside the
// Delay_Reqs of that second); the lane the transmit stamps of a master
// side's tick, which returns every unicast Sync's at once.
inline constexpr std::size_t kInboxCapacity = 2048;

// The source kind of a TAI offset reported by a PTP master.
inline constexpr int kTAISourcePTP = 4;

// The port's links to the clock discipline. An empty hook leaves its part
// out (the tests and a controller without a servo).
struct ServoHooks {
  // The servo's RegisterObservation (never blocks).
  std::function<void(core::sources::SingleObservation)> register_observation{};
  // ResetServos of the host-clock controller.
  std::function<void()> reset_servos{};
  // NotifyTAIOffset of the host-clock controller (offset, source kind,
  // upstream clock source text).
  std::function<void(base::Duration, int, const std::string&)> notify_tai{};
  // The first host clock's static offset from the system clock; none
  // without host clocks.
  std::function<std::optional<base::Duration>()> phc_offset{};
};

struct ClientEnvironment {
  base::TimeBase* time = nullptr;     // null: the real time base
  core::EventSink* sink = nullptr;    // load events; null: the process's sink
  ForeignClocksUnit* foreign_clocks = nullptr;  // null: the process's unit
  const core::Config* config = nullptr;         // null: AppConfig
  const platform::NetInterfaces* interfaces = nullptr;  // null: the host's
  // GetPreciseTime of the clock services; empty: the process's.
  std::function<base::WallTime()> precise_time{};
  ServoHooks servo{};
  // Resolves the unicast master table's host names; empty: the system's.
  UnicastSubscriptions::Resolver resolve{};
  // The master side's; a null time is the instance's, an empty host clock
  // the process's first.
  ServerEnvironment server{};
};

// The log source and URI texts of one master's datagrams.
struct SourceTexts {
  base::SharedText LogSource;
  base::SharedText URI;
};

class Client : public PTPEntity, public SignallingPort, public SimulatorPort {
 public:
  // `master_address` is the single unicast master's address as the
  // controller resolved it (none without one); it names the foreign-master
  // context the instance registers in.
  static std::shared_ptr<Client> NewClient(std::stop_token done, Channels& channels, PTPSockets sockets,
                                           std::shared_ptr<const Origin> origin,
                                           const core::sources::TimeSourceConfiguration& config,
                                           PortIDField local_port,
                                           std::optional<platform::IPAddress> master_address,
                                           ClientEnvironment env = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the receive and statistics tasks; logs "Client started".
  void Start();
  // Logs "Client stopped"; the tasks end on done.
  void Stop();
  // Ends the tasks and waits for them (their last sends, the cancels of
  // the subscriptions, included): whoever still holds the instance
  // afterwards holds one that sends nothing more. Also on destruction.
  void Join();

  std::shared_ptr<base::Channel<Message>> GetMessageChannel() const { return channels_.MsgChannel; }
  // Routes a datagram to its lane: the agent's own transmissions (the error
  // queue's) to theirs, the rest to the inbox. False when that lane is
  // full, and the datagram is dropped: a stalled instance holds up no other.
  bool Deliver(Message&& message);
  const core::sources::Sha1Digest& GetConfigHash() const { return config_.ConfigHash; }
  const core::Logger& GetLogger() const override { return logger_; }
  // The 34-byte header from the front of the datagram, or "unable to
  // decode PTP header in message".
  static base::Result<HeaderField> GetHeader(const MessageData& data);

  // PTPEntity
  void DoBMCReset(const ForeignClock& best) override;
  std::vector<std::string> GetUnicastMasterTableCandidates() override;
  void ReRequestFromUnicastAnnounceMessages() override;
  void SetUnicastMasterTable(std::vector<std::string> masters) override;

  void UpdateClockQuality(const ClockQualityUpdate& quality);
  void UpdateTAI(base::Duration offset);

  // The address, transmission type and URI texts of a datagram's sender
  // (logged with each observation, and its source key in the servo).
  SourceTexts GetLogSourceAndURI(const Message& message, std::string_view ifname) const;

  // One datagram as the receive task handles it: the rate limiter, the
  // interface rule, then the handler of its type. One for the master side
  // is moved on to it, so the receive task copies nothing.
  void HandleMessage(Message&& message);
  void HandleMessage(const Message& message) { HandleMessage(Message(message)); }

  // Read by the commands, the controller and the tests.
  Statistics& Stats() override { return stats_; }
  int Mode() const override { return ptpMode_.load(); }
  bool ServerOnly() const { return serverOnly_.load(); }
  bool FirstBmcResetDone() const { return firstBmcResetDone_.load(); }
  PortIDField RemotePortId() const override;
  std::string RemoteIP() const;
  std::vector<std::string> UnicastMasterTable() const;
  std::optional<ClockQualityUpdate> LastClockQuality() const;
  base::Duration SystemTai() const;
  base::Duration PtpNotifiedCurrentUTCOffset() const;
  int ReRequests() const { return rerequests_.load(); }
  const PortIDField& LocalPortId() const override { return localPortId_; }
  bool DelayRequestsAreUnicast() const override { return delayRequestsAreUnicast_.load(); }
  bool TemperDelayRequests() const { return temperDelayRequests_.load(); }
  base::Duration WaitTime() const { return waitTime_; }
  std::int8_t DesiredSyncInterval() const { return desiredSyncInterval_.load(); }
  std::int8_t DesiredDelayResponseInterval() const { return desiredDelayResponseInterval_.load(); }
  bool UsingPeerDelayStrategy() const { return usingPeerDelayStrategy_; }
  std::uint16_t NextDelayRequestSequence() const { return delayRequestSequence_.load(); }
  // Delay_Reqs the send task has finished with (sent and T3 filed).
  std::uint64_t DelayRequestsSent() const { return delayRequestsSent_.load(); }
  // Delay_Reqs dropped, neither sent nor counted out, because the send
  // task had a full queue.
  std::uint64_t DelayRequestsDropped() const { return delayRequestsDropped_.load(); }
  // The instance's current store and record (replaced at each reset).
  std::shared_ptr<Offsets> CurrentOffsets() const;
  std::shared_ptr<Validation> CurrentValidation() const;

  UnicastSubscriptions& Subscriptions() { return *subscriptions_; }
  std::int8_t GrantedInterval(std::uint8_t message_type) const;

  // SignallingPort: what unicast negotiation needs of the instance
  // (unicast.cpp).
  void SendSignalling(std::span<const std::uint8_t> bytes, const platform::UdpAddress& to) override;
  std::uint8_t SignallingDomain() const override { return domain_; }
  std::uint8_t SignallingVersion() const override { return version_; }
  std::uint16_t NextSignallingSequence() override { return signallingSequence_.fetch_add(1); }
  base::TimerService& SubscriptionTimers() override { return *timers_; }
  std::string SignallingInterface() const override { return config_.ExternalClockConfig.interface; }
  std::int8_t DesiredInterval(std::uint8_t message_type) const override;
  // The intervals the master granted (Signalling, unicast mode).
  void SetGrantedInterval(std::uint8_t message_type, std::int8_t interval) override;
  bool HandToMasterSide(const Message& message) override { return passToServer(message); }
  bool HandGrantToSimulator(const platform::UdpAddress& from, const GrantUnicastTransmissionTLV& grant,
                            const PortIDField& source, const PortIDField& target) override;

  // SimulatorPort: what the load simulator needs of the instance
  // (unicast.cpp).
  SignallingPort& SimulatorSignalling() override { return *this; }
  std::int8_t GetActualSyncPPS() const override;
  Destinations SimulatorDestinations() const override;
  void SendEvent(std::span<const std::uint8_t> bytes, const platform::UdpAddress& to) override;
  base::TimeBase& SimulatorTime() override { return *env_.time; }
  std::stop_token SimulatorDone() const override { return done_; }

  // Mesh operation and the getters of the operator commands (mesh.cpp).
  base::Status InitialiseTessarin(const platform::IPAddress& address, const PortIDField& remote,
                                  const std::string& remote_name, const std::string& remote_id);
  void SetInterval(std::int8_t sync_interval, std::int8_t delay_interval);
  void SetMonitorOnly(bool monitor_only);
  discipline::StdDev GetStdDev() const;
  float GetErrorOfSource();
  std::string GetStdDevResults();
  std::uint8_t GetDomain() const;
  PortIDField GetLocalPortID() const;
  PortIDField GetRemotePortID() const;
  std::string GetRemoteIP() const;
  std::string GetSourceGroup() const;
  std::int8_t GetDesiredSyncPPS() const;
  std::int8_t GetActualDelayReqPPS() const;
  std::int8_t GetDesiredDelayReqPPS() const;
  base::Status UpdateAnnounceMessage(const AnnounceMesageUpdate& update);
  std::string GetTimeslotInformation();
  std::string GetSubscriptions();
  std::string StartSimulator(int clients);
  std::string StopSimulator();
  std::string GetSimulatorStats() const;
  PeerIdentityCell& PeerIdentity() const { return *identity_; }
  bool IsTessarinFeed() const { return tessarinFeed_.load(); }
  // The master side, or null when the source serves no time.
  Server* GetServer() const { return server_.get(); }

 private:
  Client(std::stop_token done, Channels& channels, PTPSockets sockets, std::shared_ptr<const Origin> origin,
         const core::sources::TimeSourceConfiguration& config, PortIDField local_port, ClientEnvironment env);
  void SetUpInternals();
  void setInterval();
  void setDestinations();
  // As setDestinations, answering the error instead of ending the process
  // (a mesh feed's peer address comes from the network).
  base::Status trySetDestinations();
  void NewIdentity();
  // The store's settings as the source gives them, and a store made with
  // the instance's collaborators (a mesh feed changes the settings).
  OffsetsConfig OffsetsSettings() const;
  std::shared_ptr<Offsets> MakeOffsets(OffsetsConfig settings) const;
  // A fresh Offsets and Validation pair, with the source's store settings
  // or (a mesh feed) its own.
  void BindNewPair();
  void BindNewPair(OffsetsConfig settings);
  base::WallTime Now() const { return env_.precise_time(); }

  void RunMessageReceiver(std::stop_token done);
  void RunStatsLoop(std::stop_token done);
  void LogStats();

  // The exchanges, one datagram each, on the receive task.
  void receiveSyncMessage(const Message& message);
  void receiveFollowUpMessage(const Message& message);
  void receiveDelayRequestMessage(const Message& message);
  void receivePeerDelayRequestMessage(const Message& message);
  void receiveDelayResponseMessage(const Message& message);
  void receivePeerDelayResponseMessage(const Message& message);
  void receivePeerDelayResponseFollowUpMessage(const Message& message);
  void receiveAnnounceMessage(const Message& message);
  void receiveSignallingMessage(const Message& message);
  void updateInternalsIfRequired(const AnnounceMessage& announce);
  void fileFollowUp(Offsets& offsets, const FollowUpMessage& followUp);
  void processSavedFollowUpMessage(Offsets& offsets);
  void processSavedPeerDelayFollowUpMessage(Offsets& offsets);
  // Queues the Delay_Req (Pdelay_Req) of a Sync filed into `offsets`; a
  // full queue drops it, counted and logged.
  void sendDelayRequest(const std::shared_ptr<Offsets>& offsets, std::uint16_t sync_sequence, bool app_timestamp);
  // The cached texts of the last sender; rebuilt only when it changes, so
  // a running exchange builds no new text.
  const SourceTexts& CachedSourceTexts(const Message& message, std::string_view ifname);
  bool IsOwn(const HeaderField& header) const {
    return header.SourcePortIdentity.ClockIdentity == localPortId_.ClockIdentity;
  }
  bool FromRemote(const HeaderField& header) const;
  std::string formatUpstreamClockSource() const;

  // The Delay_Req send task: one worker that takes the requests in order,
  // waits the tempered wait, reads T3 just before the send and files it.
  struct PendingRequest {
    std::array<std::uint8_t, PDelayRequestMessage::kSize> bytes{};
    std::size_t size = 0;
    std::uint16_t sequence = 0;
    bool fileT3 = false;
    bool temper = false;
    base::Duration due{};
    std::shared_ptr<Offsets> offsets{};
  };
  static constexpr std::size_t kPendingRequests = 16;
  void RunDelayRequestSender(std::stop_token done);
  void SendOne(PendingRequest& request);

  std::stop_token done_;
  const core::sources::TimeSourceConfiguration config_;
  core::Logger logger_;
  Channels channels_;
  PTPSockets sockets_;
  std::shared_ptr<const Origin> origin_;
  ClientEnvironment env_;
  const PortIDField localPortId_;
  Statistics stats_;
  ForeignClocks* foreignclocksContext_ = nullptr;

  // internals
  Destinations p2pMulticastDestinations_;
  Destinations e2eMulticastDestinations_;
  std::atomic<bool> delayRequestsAreUnicast_{false};
  std::atomic<bool> temperDelayRequests_{false};
  std::uint8_t domain_ = 0;
  std::uint8_t version_ = kVersion2008;
  std::unique_ptr<PacketThrottling> packetThrottling_;
  std::mt19937_64 entropy_;
  std::atomic<std::uint16_t> signallingSequence_{0};
  std::atomic<std::uint16_t> delayRequestSequence_{0};
  std::atomic<std::uint64_t> delayRequestsSent_{0};
  std::atomic<std::uint64_t> delayRequestsDropped_{0};
  std::atomic<std::int8_t> desiredSyncInterval_{0};
  std::atomic<std::int8_t> desiredAnnounceInterval_{0};
  std::atomic<std::int8_t> desiredDelayResponseInterval_{0};
  std::atomic<std::int8_t> grantedAnnounce_{kUnknownInterval};
  std::atomic<std::int8_t> grantedSync_{kUnknownInterval};
  std::atomic<std::int8_t> grantedDelay_{kUnknownInterval};
  std::atomic<int> ptpMode_{0};
  std::atomic<bool> serverOnly_;
  std::atomic<bool> firstBmcResetDone_{false};
  std::atomic<int> rerequests_{0};
  std::uint32_t iface_ = 0;
  bool usingPeerDelayStrategy_ = false;
  base::Duration waitTime_{};
  std::string configureLogSource_;
  std::int64_t asymmetryCompensation_ = 0;
  std::string sourceGroup_;
  // Receive task only.
  int partialCounter_ = 0;
  std::optional<FollowUpMessage> lastFollowUp_;
  int lastFollowUpExtTSSource_ = -1;
  std::optional<PDelayResponseFollowUpMessage> lastPeerDelayFollowUp_;
  int lastPeerDelayFollowUpExtTSSource_ = -1;
  struct SourceTextsKey {
    platform::IPAddress address{};
    std::uint8_t domain = 0;
    PortIDField source{};
    int transmission = 0;
    std::string ifname;
  };
  std::optional<SourceTextsKey> textsKey_;
  SourceTexts texts_;

  mutable std::mutex mu_;  // guards the records below
  PortIDField remotePortId_{};
  std::string remoteIP_;
  Destinations unicastDestinations_;
  std::shared_ptr<Offsets> offsets_;
  std::shared_ptr<Validation> validation_;
  std::vector<std::string> unicastMasterTable_;
  std::optional<ClockQualityUpdate> clockQuality_;
  base::Duration systemTai_{};
  base::Duration phcOffset_{};
  base::Duration ptpNotifiedCurrentUTCOffset_{};

  std::mutex send_mu_;  // guards the pending requests
  std::condition_variable_any send_cv_;
  std::array<PendingRequest, kPendingRequests> pending_{};
  std::size_t pendingHead_ = 0;
  std::size_t pendingCount_ = 0;

  // The peer identity shared by the ports of one peer id; observations
  // take the identity current when their Sync arrived.
  std::shared_ptr<PeerIdentityCell> identity_;
  std::atomic<bool> tessarinFeed_{false};
  // The source's monitor-only flag; the operator may change it, and every
  // later store keeps the change.
  std::atomic<bool> monitorOnly_{false};
  // The subscriptions renew on these timers, so they outlive them.
  std::unique_ptr<base::TimerService> timers_;
  std::unique_ptr<UnicastSubscriptions> subscriptions_;
  // The load simulator, asked first about the datagrams it may own; it
  // uses the statistics, sockets, time base and timers above.
  SimulatorSlot simulator_;

  // The master side (master_side.cpp). forwardToServer takes the datagrams
  // that concern a master and is true when it took one (moved from it);
  // passToServer hands one on unchanged (false without a master side).
  void initServer();
  bool forwardToServer(Message& message);
  bool passToServer(Message message);
  bool signallingForServer(const Message& message);
  void serverBMCReset(const ForeignClock& best);
  void serverClockQuality(const ClockQualityUpdate& quality);
  void serverTAI(base::Duration offset);
  std::unique_ptr<Server> server_;

  base::StopAny stop_;
  std::jthread receiver_;
  std::jthread stats_task_;
  std::jthread sender_;
};

}  // namespace velkarin::ptp
