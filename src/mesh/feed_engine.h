#pragma once
// What the peer handler asks of the PTP engine: start and stop the port
// instance of a feed, in either role, and the engine's clock identity.
// The production engine is the PTP controller; tests record the calls.
#include <memory>

#include "base/result.h"
#include "mesh/connected_peer.h"
#include "ptp/common/fields.h"
#include "ptp/common/statistics.h"
#include "ptp/controller/tessarin_hooks.h"

namespace velkarin::ptp {
class Client;
class Controller;
}  // namespace velkarin::ptp

namespace velkarin::mesh {

class FeedEngine {
 public:
  virtual ~FeedEngine() = default;
  // Makes, files and starts the feed's port instance, or says why not.
  virtual base::Result<std::shared_ptr<FeedPort>> StartTessarinTimeSource(std::shared_ptr<const ptp::Origin> origin,
                                                                         const ptp::TessarinSessionConfig& feed) = 0;
  // Stops the instance filed under the feed's local port number; nothing
  // when none is.
  virtual void StopTessarinTimeSource(const ptp::TessarinSessionConfig& feed) = 0;
  virtual ptp::ClockIDField GetClockID() const = 0;
};

// A feed's port instance of the PTP controller, as the mesh reads it.
class ClientFeedPort final : public FeedPort {
 public:
  explicit ClientFeedPort(std::shared_ptr<ptp::Client> client) : client_(std::move(client)) {}
  float GetErrorOfSource() override;
  void SetMonitorOnly(bool monitor_only) override;
  void SetInterval(std::int8_t sync_interval, std::int8_t delay_interval) override;
  std::optional<discipline::StdDev> GetStdDev() override;
  ptp::Client& Client() { return *client_; }

 private:
  std::shared_ptr<ptp::Client> client_;
};

// The PTP controller's mesh hooks.
class ControllerFeedEngine final : public FeedEngine {
 public:
  explicit ControllerFeedEngine(ptp::Controller& controller) : controller_(controller) {}
  base::Result<std::shared_ptr<FeedPort>> StartTessarinTimeSource(std::shared_ptr<const ptp::Origin> origin,
                                                                 const ptp::TessarinSessionConfig& feed) override;
  void StopTessarinTimeSource(const ptp::TessarinSessionConfig& feed) override;
  ptp::ClockIDField GetClockID() const override;

 private:
  ptp::Controller& controller_;
};

}  // namespace velkarin::mesh
