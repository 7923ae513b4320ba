#pragma once
// The NTP server of one source: answers NTPv4 client requests on the
// source's interface from the host's clock. Its stratum and reference
// identifier follow the servo's clock quality, its reference time is the
// last adjustment of the master clock, and its dispersion, precision and
// delay come from the system clock's accuracy and granularity.
//
// Three tasks: the quality task changes the stratum and reference
// identifier, the reference task the reference time and the host clock's
// figures every 5 s, and the receive task answers from the current record.
// There is one record, and each change sets its own fields of it under one
// lock, so neither task's change overwrites the other's and a reply never
// sees half a change. A batch of replies copies the record once, so the
// lock is held only for that copy and never while a reply is built.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/time.h"
#include "base/time_base.h"
#include "core/logging/logger.h"
#include "core/sources/time_source_configuration.h"
#include "ntp/clock.h"
#include "ntp/packet.h"
#include "ntp/server_socket.h"
#include "platform/net_interfaces.h"

namespace velkarin::ntp {

// The values the server answers with.
struct NTPServerQuality {
  std::uint32_t timeSource = 0;  // the reference identifier's bytes, in wire order
  std::uint8_t stratum = 16;
  std::uint64_t referenceTimestamp = 0;
  std::uint32_t dispersion = 0;
  std::uint32_t delay = 0;
  std::int32_t precision = 0;
};

// A clock-quality change as the server reads it: the time-source code and
// the source's address (4 or 16 bytes, empty for none).
struct QualityNotice {
  int TimeSource = 0;
  std::vector<std::uint8_t> SourceIP;
};

// What the first host clock reports: its raw accuracy and granularity.
struct HostClockReading {
  std::int64_t Accuracy = 0;     // ns
  std::int64_t Granularity = 0;  // ns
};

// The server's collaborators, in the agent the servo, the host clocks,
// the precise clock, the real time base and the host's interfaces.
struct ServerEnvironment {
  // Waits for the next clock quality (the subscription "NTP/Server");
  // empty when stop fired.
  std::function<std::optional<QualityNotice>(std::stop_token)> next_quality;
  // GetTimeOfLastMasterClockAdjustment; the zero time when there was none.
  std::function<base::WallTime()> last_adjustment;
  // The first host clock's ClockRawData.
  std::function<HostClockReading()> host_clock;
  PreciseClock clock = DefaultPreciseClock();
  base::TimeBase* time = &base::RealTimeBase();
  const platform::NetInterfaces* interfaces = &platform::HostNetInterfaces();
  // Opens the socket on the named interface.
  std::function<base::Result<std::unique_ptr<ServerSocket>>(const std::string& ifname, PreciseClock)> open_socket;
};
// The interface a server of that name answers on; the error is the one
// NewServer fails with ("unable to find interface %s: %s").
base::Result<platform::NetInterface> FindServerInterface(const platform::NetInterfaces& interfaces,
                                                         const std::string& ifname);

// The agent's environment apart from the servo and host-clock readings.
ServerEnvironment DefaultServerEnvironment();

// Builds the reply to one request into `out`, all but its transmit time:
// false (no reply) for a datagram that is no NTPv4 client request; a
// datagram shorter than 48 bytes also logs the Warning.
bool BuildReply(std::span<const std::uint8_t> request, base::WallTime received, const NTPServerQuality& quality,
                std::span<std::uint8_t, kPacketSize> out, const core::Logger& logger);
// The whole reply: BuildReply, then the transmit time from the clock.
bool AnswerRequest(std::span<const std::uint8_t> request, base::WallTime received, const NTPServerQuality& quality,
                   const PreciseClock& clock, std::span<std::uint8_t, kPacketSize> out, const core::Logger& logger);

class NTPServer {
 public:
  // Use NewServer.
  NTPServer(std::stop_token done, const core::sources::TimeSourceConfiguration& config, ServerEnvironment env,
            int if_index, std::unique_ptr<ServerSocket> sock, core::Logger logger);
  ~NTPServer();
  NTPServer(const NTPServer&) = delete;
  NTPServer& operator=(const NTPServer&) = delete;

  // Starts the quality, reference and receive tasks.
  void RunServer();
  // Stratum and reference identifier from a time-source code and address.
  void UpdateTimeSource(int code, std::span<const std::uint8_t> address);
  // One refresh of the reference time and the host clock's figures.
  void UpdateReference();

  NTPServerQuality Quality() const;
  int IfIndex() const { return ifIndex; }

  static constexpr base::Duration kStartDelay = base::kSecond * 15;
  static constexpr base::Duration kReferencePeriod = base::kSecond * 5;
  static constexpr std::size_t kQueueCapacity = 10;

 private:
  void QualityTask(std::stop_token stop);
  void ReferenceTask(std::stop_token stop);
  void ReceiveTask(std::stop_token stop);
  void RunSocket(std::stop_token stop);
  void Answer(DatagramBatch& batch);

  core::Logger logger;
  std::unique_ptr<ServerSocket> sock;
  // Queue elements are indexes of batches in `batches_`: with a queue of 10,
  // one batch being filled and one being answered, 12 batches are never
  // reused while still in use.
  base::Channel<std::uint8_t> messageChan{kQueueCapacity};
  std::array<DatagramBatch, kQueueCapacity + 2> batches_{};
  mutable std::mutex quality_mu_;
  NTPServerQuality quality;  // guarded by quality_mu_
  int ifIndex;
  ServerEnvironment env_;

  std::stop_source stop_;
  std::stop_callback<std::function<void()>> on_done_;
  std::vector<std::jthread> tasks_;
};

// Makes a server for the source: the logger "NTP/Server/<interface>", the
// interface's index and the socket. Errors: "unable to find interface %s:
// %s" (also logged), or the socket's error.
base::Result<std::unique_ptr<NTPServer>> NewServer(std::stop_token done,
                                                   const core::sources::TimeSourceConfiguration& config,
                                                   ServerEnvironment env);

}  // namespace velkarin::ntp
