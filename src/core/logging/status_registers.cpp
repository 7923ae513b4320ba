#include "core/logging/status_registers.h"

#include <mutex>

namespace velkarin::core {

namespace {

// One status list behind the status lock; Set swaps in a new list.
template <class T>
class StatusList {
 public:
  void Set(std::vector<T> rows) {
    auto list = std::make_shared<const std::vector<T>>(std::move(rows));
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }
  std::shared_ptr<const std::vector<T>> Get() const {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<T>> list_ = std::make_shared<const std::vector<T>>();
};

StatusList<UnicastMaster>& UnicastMasters() {
  static auto* list = new StatusList<UnicastMaster>();
  return *list;
}
StatusList<TimeSourceLogEntry>& TimeSources() {
  static auto* list = new StatusList<TimeSourceLogEntry>();
  return *list;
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

void SetHTTPUMT(std::vector<UnicastMaster> masters) { UnicastMasters().Set(std::move(masters)); }
UnicastMasterList GetHTTPUMT() { return UnicastMasters().Get(); }
void SetHTTPTimeSourcesStatus(std::vector<TimeSourceLogEntry> sources) { TimeSources().Set(std::move(sources)); }
TimeSourceStatusList GetHTTPTimeSourcesStatus() { return TimeSources().Get(); }

}  // namespace velkarin::core
