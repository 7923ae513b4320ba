#pragma once
// The NTP client: one exchange with a server (QueryWithOptions) and the
// polling task of one configured source (RunNTPClient), which hands each
// good exchange to the servo as an observation of protocol 2.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "base/time_base.h"
#include "core/sources/single_observation.h"
#include "core/sources/time_source_configuration.h"
#include "ntp/clock.h"
#include "ntp/packet.h"
#include "ptp/sockets/ptp_socket.h"

namespace velkarin::ntp {

// What one exchange yields. The client uses ClockOffset and RTT.
struct Response {
  base::WallTime Time;  // the server's transmit time
  base::Duration ClockOffset{};
  base::Duration RTT{};
  base::Duration Precision{};
  std::uint8_t Stratum = 0;
  std::array<std::uint8_t, 4> ReferenceID{};
  base::WallTime ReferenceTime;
  base::Duration RootDelay{};
  base::Duration RootDispersion{};
  int Leap = 0;
  base::Duration Poll{};
};

// A reply with the local send and receive times of its request.
struct Exchange {
  msg reply;
  base::WallTime T1;  // sent
  base::WallTime T4;  // received
};

// A server's address as one lookup found it.
struct ServerAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  std::string text;  // "host:port", "[host]:port" for IPv6, as errors name it
};

// Looks the host up (port 0 means 123). A name that is no address waits
// for the system's resolver, and a stop ends that wait with an error.
base::Result<ServerAddress> ResolveServer(const std::string& host, int port, std::stop_token stop = {});

// One exchange: version 0 means 4, port 0 means 123, an empty local
// address lets the system choose, a timeout of 0 means 5 s.
base::Result<Response> QueryWithOptions(const std::string& host, base::Duration timeout, int version,
                                        const std::string& local_address, int port, int ttl,
                                        const PreciseClock& clock = DefaultPreciseClock());
// The same with a server already looked up; a stop ends the wait for the
// reply with an error.
base::Result<Response> QueryServer(const ServerAddress& server, base::Duration timeout, int version,
                                   const std::string& local_address, int ttl, const PreciseClock& clock,
                                   std::stop_token stop = {});

// Sends the request and checks the reply (checkReply).
base::Result<Exchange> getTime(const ServerAddress& server, base::Duration timeout, int version,
                               const std::string& local_address, int ttl, const PreciseClock& clock,
                               std::stop_token stop = {});

// The checks a reply must pass, given the request's random transmit value
// and its send and receive times: decodable, mode 4, non-zero transmit
// time, origin echoing the request, transmit not before receive, and a
// server that says it has time (leap indicator not 3, stratum 1 to 15).
base::Result<msg> checkReply(std::span<const std::uint8_t> bytes, std::uint64_t request_transmit,
                             base::WallTime t1, base::WallTime t4);

// The request's send time: its kernel stamp (CLOCK_REALTIME ns) on the
// precise clock through readings taken after the reply, so that a task
// held up between its clock read and the send counts neither as round trip
// nor as offset; the read before the send when there is no stamp or one
// that cannot be this send's (before that read, after the reply came, or
// one the readings cannot place).
base::WallTime RequestSendTime(base::WallTime read_before, std::optional<std::int64_t> stamp,
                               const ptp::ClockReadings& now, base::WallTime received);

// Offset and round trip of a checked reply; its timestamps are read in the
// era nearest T1.
Response parseTime(const msg& reply, base::WallTime t1, base::WallTime t4);

// The log2 interval and extra lifetime reported with each observation of
// a source polled every `period`.
struct PollReport {
  std::int8_t Interval = 0;
  int AdditionalTTL = 0;
};
PollReport PollReportFor(base::Duration period);

// Where a client's observations go (the servo's RegisterObservation).
using ObservationSink = std::function<void(const core::sources::SingleObservation&)>;

// A source with no good exchange in this many polls in a row is reported
// once, and again when it answers.
inline constexpr int kSilentPolls = 10;

class NTPClient {
 public:
  NTPClient(base::Duration period, std::stop_token done, const core::sources::TimeSourceConfiguration& config,
            ObservationSink sink, base::TimeBase& time = base::RealTimeBase(),
            PreciseClock clock = DefaultPreciseClock());

  // Polls until done fires: the first exchange one period after start. The
  // server is looked up at the first poll and again after a failed one.
  void RunNTPClient();

  // The observation one exchange makes.
  core::sources::SingleObservation Observation(const Response& r, base::WallTime local_ts) const;

 private:
  // One poll: the look-up when none is kept, then the exchange.
  base::Result<Response> Poll();
  void PollFailed(const std::string& error);
  void PollAnswered();

  base::Duration period;
  std::stop_token done;
  std::string ntpHost;
  int clockType;
  PollReport interval;
  bool monitorOnly;
  core::sources::TimeSourceConfiguration config;
  ObservationSink sink_;
  base::TimeBase& time_;
  PreciseClock clock_;
  std::optional<ServerAddress> server_;  // kept until an exchange with it fails
  int failedPolls_ = 0;                  // since the last good exchange
  bool reportedSilent_ = false;
};

}  // namespace velkarin::ntp
