#include "core/logging/status_registers.h"

#include <mutex>

namespace velkarin::core {

namespace {
struct Registers {
  std::mutex mu;  // the status lock
  UnicastMasterList masters = std::make_shared<const std::vector<UnicastMaster>>();
  TimeSourceStatusList sources = std::make_shared<const std::vector<TimeSourceLogEntry>>();
};
Registers& GetRegisters() {
  static Registers* registers = new Registers();
  return *registers;
}
}  // namespace

nlohmann::ordered_json UnicastMaster::ToJSON() const {
  return {{"src_ip", SrcIP},
          {"src_interface", Iface},
          {"ptp_domain", PTPDomain},
          {"is_master", BestMaster},
          {"port_id", PortID},
          {"clock_class", ClockClass},
          {"clock_accuracy", ClockAccuracy},
          {"offset_scaled_log_varinace", OffsetScaledLogVarinace}};
}

void SetHTTPUMT(std::vector<UnicastMaster> masters) {
  auto list = std::make_shared<const std::vector<UnicastMaster>>(std::move(masters));
  auto& r = GetRegisters();
  std::lock_guard lock(r.mu);
  r.masters = std::move(list);
}

UnicastMasterList GetHTTPUMT() {
  auto& r = GetRegisters();
  std::lock_guard lock(r.mu);
  return r.masters;
}

void SetHTTPTimeSourcesStatus(std::vector<TimeSourceLogEntry> sources) {
  auto list = std::make_shared<const std::vector<TimeSourceLogEntry>>(std::move(sources));
  auto& r = GetRegisters();
  std::lock_guard lock(r.mu);
  r.sources = std::move(list);
}

TimeSourceStatusList GetHTTPTimeSourcesStatus() {
  auto& r = GetRegisters();
  std::lock_guard lock(r.mu);
  return r.sources;
}

}  // namespace velkarin::core
