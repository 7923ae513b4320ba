#pragma once
// The NTP client: one exchange with a server (QueryWithOptions) and the
// polling task of one configured source (RunNTPClient), which hands each
// good exchange to the servo as an observation of protocol 2.
#include <cstdint>
#include <functional>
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

// One exchange: version 0 means 4, port 0 means 123, an empty local
// address lets the system choose, a timeout of 0 means 5 s.
base::Result<Response> QueryWithOptions(const std::string& host, base::Duration timeout, int version,
                                        const std::string& local_address, int port, int ttl,
                                        const PreciseClock& clock = DefaultPreciseClock());

// Sends the request and checks the reply (checkReply).
base::Result<Exchange> getTime(const std::string& host, base::Duration timeout, int version,
                               const std::string& local_address, int port, int ttl, const PreciseClock& clock);

// The checks a reply must pass, given the request's random transmit value
// and its send and receive times: decodable, mode 4, non-zero transmit
// time, origin echoing the request, transmit not before receive, and a
// server that says it has time (leap indicator not 3, stratum 1 to 15).
base::Result<msg> checkReply(std::span<const std::uint8_t> bytes, std::uint64_t request_transmit,
                             base::WallTime t1, base::WallTime t4);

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

class NTPClient {
 public:
  NTPClient(base::Duration period, std::stop_token done, const core::sources::TimeSourceConfiguration& config,
            ObservationSink sink, base::TimeBase& time = base::RealTimeBase(),
            PreciseClock clock = DefaultPreciseClock());

  // Polls until done fires: the first exchange one period after start.
  void RunNTPClient();

  // The observation one exchange makes.
  core::sources::SingleObservation Observation(const Response& r, base::WallTime local_ts) const;

 private:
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
};

}  // namespace velkarin::ntp
