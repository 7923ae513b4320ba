#pragma once
// The commands' view of the process's PTP controller and its instances.
#include <memory>

#include "ptp/commands/engine.h"
#include "ptp/controller/controller.h"

namespace velkarin::ptp::commands {

class ControllerEngine final : public EngineView {
 public:
  explicit ControllerEngine(Controller& controller) : controller_(controller) {}
  std::vector<PortEntry> Ports() const override;
  std::optional<SocketPair> GlobalSockets() const override;
  std::vector<SocketPair> InterfaceSockets() const override;
  std::vector<std::string> Layer2Interfaces() const override { return controller_.Layer2Interfaces(); }
  PacketStats& GetPacketStats() override { return controller_.GetPacketStats(); }
  base::WallTime Now() const override { return controller_.GetPacketStats().Now(); }
  std::string GetPTPForeignClocks() override { return controller_.ForeignClocks().GetPTPForeignClocks(); }

 private:
  Controller& controller_;
};

// The engine of the process's controller; null before it exists.
EngineView* ProcessEngine();

}  // namespace velkarin::ptp::commands
