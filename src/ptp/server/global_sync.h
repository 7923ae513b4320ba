#pragma once
// Transmit serialisation per interface, from the synchronise_tx settings.
// This host cannot bind a send to an interface's queue, so every entry is
// refused with its Error and no master side serialises its sends.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/logger.h"
#include "ptp/server/tx_queue.h"

namespace velkarin::ptp {

class GlobalSync {
 public:
  // Reads the entries, logging each refusal.
  explicit GlobalSync(const std::vector<std::string>& synchronise_tx);
  // The item of an interface index; null when there is none.
  GlobalSyncItem* Item(int iface);

 private:
  core::Logger logger_{"PTP/SynchronisationTX"};
  std::map<int, std::unique_ptr<GlobalSyncItem>> IfaceItems;
};

// The process's settings, made at the first call; later calls return them.
GlobalSync& NewGlobalSync(const std::vector<std::string>& synchronise_tx);

// The 32 rows of four "[slot] count" cells of one table.
std::string GetTimeSlotsFormatted(const std::vector<std::size_t>& slot_lengths);

}  // namespace velkarin::ptp
