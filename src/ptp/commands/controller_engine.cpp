/*
 * Presents the live PTP controller through the interface the operator commands use. Each listing
 * asks the controller afresh and wraps the clients it finds in views that only forward calls. A
 * view shares ownership of its client, so an entry a command holds stays usable even if the
 * controller drops that client meanwhile. ProcessEngine hands out one adapter for the process once
 * a controller exists.
 */
#include "ptp/commands/controller_engine.h"

#include "ptp/client/client.h"

namespace velkarin::ptp::commands {

namespace {

// One instance as the commands see it.
class ClientPortView final : public PortView {
 public:
  explicit ClientPortView(std::shared_ptr<Client> client) : c_(std::move(client)) {}
  PortIDField GetLocalPortID() const override { return c_->GetLocalPortID(); }
  PortIDField GetRemotePortID() const override { return c_->GetRemotePortID(); }
  std::string GetRemoteIP() const override { return c_->GetRemoteIP(); }
  std::uint8_t GetDomain() const override { return c_->GetDomain(); }
  float GetErrorOfSource() override { return c_->GetErrorOfSource(); }
  std::int8_t GetActualSyncPPS() const override { return c_->GetActualSyncPPS(); }
  std::int8_t GetActualDelayReqPPS() const override { return c_->GetActualDelayReqPPS(); }
  bool ServerOnly() const override { return c_->ServerOnly(); }
  PeerIdentityCell& PeerIdentity() override { return c_->PeerIdentity(); }
  std::string GetSubscriptions() override { return c_->GetSubscriptions(); }
  std::string GetStdDevResults() override { return c_->GetStdDevResults(); }
  std::string GetSimulatorStats() override { return c_->GetSimulatorStats(); }
  std::string GetTimeslotInformation() override { return c_->GetTimeslotInformation(); }
  std::string StartSimulator(int clients) override { return c_->StartSimulator(clients); }
  std::string StopSimulator() override { return c_->StopSimulator(); }
  base::Status UpdateAnnounceMessage(const AnnounceMesageUpdate& update) override {
    return c_->UpdateAnnounceMessage(update);
  }
  void SetMonitorOnly(bool monitor_only) override { c_->SetMonitorOnly(monitor_only); }

 private:
  std::shared_ptr<Client> c_;
};

std::shared_ptr<PortView> View(std::shared_ptr<Client> client) {
  return std::make_shared<ClientPortView>(std::move(client));
}

}  // namespace

std::vector<PortEntry> ControllerEngine::Ports() const {
  std::vector<PortEntry> out;
  for (auto& [key, client] : controller_.Clients()) out.push_back({View(client), false});
  for (auto& client : controller_.TessarinFeeds()) out.push_back({View(client), false});
  // Only this table sets the flag. A feed filed in both feed tables is listed twice, so a caller
  // that wants it once has to pass over one kind of entry.
  for (auto& client : controller_.TessarinFeedsByPeer()) out.push_back({View(client), true});
  return out;
}

std::optional<SocketPair> ControllerEngine::GlobalSockets() const {
  const PTPSockets sockets = controller_.GlobalSockets();
  // One socket without the other counts as no pair, because the result carries both ports.
  if (sockets.Event == nullptr || sockets.General == nullptr) return std::nullopt;
  return SocketPair{"", sockets.Event->Port(), sockets.General->Port()};
}

std::vector<SocketPair> ControllerEngine::InterfaceSockets() const {
  std::vector<SocketPair> out;
  for (const auto& [iface, sockets] : controller_.InterfaceSockets()) {
    out.push_back({iface, sockets.Event->Port(), sockets.General->Port()});
  }
  return out;
}

EngineView* ProcessEngine() {
  Controller* controller = ControllerInstance();
  // Tested on every call, ahead of the static below, so asking too early fixes nothing and a later
  // call can still build the adapter.
  if (controller == nullptr) return nullptr;
  // Built on the first call that finds a controller, and never deleted, so the pointer handed out
  // stays valid.
  static ControllerEngine* engine = new ControllerEngine(*controller);
  return engine;
}

}  // namespace velkarin::ptp::commands
