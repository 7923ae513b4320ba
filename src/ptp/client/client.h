#pragma once
// A PTP port instance: the client side of one configured PTP source. It
// takes the datagrams the controller routes to it from its inbox, counts
// them, follows the best master that foreign-master selection names for its
// domain, and publishes its load once a second. The exchanges that measure
// the offset build on this shell.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/time_base.h"
#include "core/events/event_sink.h"
#include "core/logging/logger.h"
#include "core/sources/time_source_configuration.h"
#include "ptp/common/statistics.h"
#include "ptp/common/stop_forward.h"
#include "ptp/foreignclocks/foreign_clocks.h"
#include "ptp/server/server.h"
#include "ptp/sockets/ptp_socket.h"

namespace velkarin::ptp {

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

// Datagrams an instance's inbox holds; the controller drops what a full
// inbox cannot take, so a stalled instance holds up no other.
inline constexpr std::size_t kInboxCapacity = 256;

struct ClientEnvironment {
  base::TimeBase* time = nullptr;     // null: the real time base
  core::EventSink* sink = nullptr;    // load events; null: the process's sink
  ForeignClocksUnit* foreign_clocks = nullptr;  // null: the process's unit
  // The master side's; a null time is the instance's, an empty host clock
  // the process's first.
  ServerEnvironment server{};
};

class Client : public PTPEntity {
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

  std::shared_ptr<base::Channel<Message>> GetMessageChannel() const { return channels_.MsgChannel; }
  const core::sources::Sha1Digest& GetConfigHash() const { return config_.ConfigHash; }
  const core::Logger& GetLogger() const { return logger_; }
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

  // Read by the commands, the controller and the tests.
  Statistics& Stats() { return stats_; }
  int Mode() const { return ptpMode_.load(); }
  bool ServerOnly() const { return serverOnly_.load(); }
  PortIDField RemotePortId() const;
  std::string RemoteIP() const;
  std::vector<std::string> UnicastMasterTable() const;
  std::optional<ClockQualityUpdate> LastClockQuality() const;
  base::Duration SystemTai() const;
  int ReRequests() const { return rerequests_.load(); }
  const PortIDField& LocalPortId() const { return localPortId_; }
  // The master side, or null when the source serves no time.
  Server* GetServer() const { return server_.get(); }

 private:
  Client(std::stop_token done, Channels& channels, PTPSockets sockets, std::shared_ptr<const Origin> origin,
         const core::sources::TimeSourceConfiguration& config, PortIDField local_port, ClientEnvironment env);
  void RunMessageReceiver(std::stop_token done);
  void RunStatsLoop(std::stop_token done);
  void Count(const Message& message);
  void LogStats();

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

  std::atomic<int> ptpMode_{0};
  std::atomic<bool> serverOnly_;
  std::atomic<bool> firstBmcResetDone_{false};
  std::atomic<int> rerequests_{0};
  mutable std::mutex mu_;  // guards the records below
  PortIDField remotePortId_{};
  std::string remoteIP_;
  std::vector<std::string> unicastMasterTable_;
  std::optional<ClockQualityUpdate> clockQuality_;
  base::Duration systemTai_{};

  // The master side (master_side.cpp). forwardToServer takes the datagrams
  // that concern a master and is true when it took one; passToServer hands
  // one on unchanged (false without a master side).
  void initServer();
  bool forwardToServer(const Message& message);
  bool passToServer(const Message& message);
  bool signallingForServer(const Message& message);
  void serverBMCReset(const ForeignClock& best);
  void serverClockQuality(const ClockQualityUpdate& quality);
  void serverTAI(base::Duration offset);
  std::unique_ptr<Server> server_;

  StopForward stop_;
  std::jthread receiver_;
  std::jthread stats_task_;
};

}  // namespace velkarin::ptp
