#include "ptp/server/global_sync.h"

#include <fmt/format.h>

#include <mutex>


namespace velkarin::ptp {

GlobalSync::GlobalSync(const std::vector<std::string>& synchronise_tx) {
  for (const auto& entry : synchronise_tx) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = entry.find(':', start);
      parts.push_back(entry.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (parts.size() == 2) {
      logger_.Error(fmt::format("Bad interface: {}", parts[0]));
    } else {
      logger_.Error(fmt::format("Invalid config: {}", entry));
    }
  }
}

GlobalSyncItem* GlobalSync::Item(int iface) {
  auto it = IfaceItems.find(iface);
  return it == IfaceItems.end() ? nullptr : it->second.get();
}

GlobalSync& NewGlobalSync(const std::vector<std::string>& synchronise_tx) {
  static std::once_flag once;
  static GlobalSync* settings = nullptr;
  std::call_once(once, [&] { settings = new GlobalSync(synchronise_tx); });
  return *settings;
}

std::string GetTimeSlotsFormatted(const std::vector<std::size_t>& slot_lengths) {
  auto cell = [](const std::string& slot, const std::string& count) { return fmt::format("[{:<9}] {:<14}", slot, count); };
  std::string out;
  for (int i = 0; i < 4; ++i) out += (i ? " | " : "") + cell("Timeslot", "Subscriptions");
  out += "\n";
  for (std::size_t row = 0; row < 32; ++row) {
    for (std::size_t col = 0; col < 4; ++col) {
      const std::size_t slot = row + 32 * col;
      const std::size_t count = slot < slot_lengths.size() ? slot_lengths[slot] : 0;
      out += (col ? " | " : "") + cell(std::to_string(slot), std::to_string(count));
    }
    out += "\n";
  }
  return out;
}

}  // namespace velkarin::ptp
