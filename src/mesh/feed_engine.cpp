/*
 * Thin adapters that let the mesh drive the PTP controller: starting a feed wraps the client the
 * controller returns in a port, and the port's calls go straight through to that client.
 */
#include "mesh/feed_engine.h"

#include "ptp/client/client.h"
#include "ptp/controller/controller.h"

namespace velkarin::mesh {

float ClientFeedPort::GetErrorOfSource() { return client_->GetErrorOfSource(); }
void ClientFeedPort::SetMonitorOnly(bool monitor_only) { client_->SetMonitorOnly(monitor_only); }
void ClientFeedPort::SetInterval(std::int8_t sync_interval, std::int8_t delay_interval) {
  client_->SetInterval(sync_interval, delay_interval);
}
std::optional<discipline::StdDev> ClientFeedPort::GetStdDev() { return client_->GetStdDev(); }

base::Result<std::shared_ptr<FeedPort>> ControllerFeedEngine::StartTessarinTimeSource(
    std::shared_ptr<const ptp::Origin> origin, const ptp::TessarinSessionConfig& feed) {
  auto client = controller_.StartTessarinTimeSource(std::move(origin), feed);
  if (!client.ok()) return base::MakeError(client.error());
  // The port shares ownership of the client, so a port the mesh still holds keeps the client
  // object alive even after StopTessarinTimeSource.
  return std::shared_ptr<FeedPort>(std::make_shared<ClientFeedPort>(std::move(*client)));
}

void ControllerFeedEngine::StopTessarinTimeSource(const ptp::TessarinSessionConfig& feed) {
  controller_.StopTessarinTimeSource(feed);
}

ptp::ClockIDField ControllerFeedEngine::GetClockID() const { return controller_.GetClockID(); }

}  // namespace velkarin::mesh
