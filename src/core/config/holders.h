#pragma once
// The process-wide holders of the configuration and of two framework
// objects. SetAppConfig, SetAgentRecord, SetPublisherClient and the peer
// identities take the configuration lock; components read AppConfig()
// without it. AppConfig is written whole once, before any component starts;
// after that only the three run-time flags below change, atomically.
#include <memory>
#include <mutex>

#include "core/config/config.h"
#include "framework/plugin.h"

namespace velkarin::core {

// The configuration lock.
std::mutex& ConfigLock();

// Stores the configuration as AppConfig and, as an independent copy, as
// StartupConfig.
void SetAppConfig(const Config& config);
// The application copy; DefaultConfig() until SetAppConfig.
const Config& AppConfig();
// The configuration as loaded, for "show startup-config"; never changed by
// the run-time writers below.
const Config& StartupConfig();

// The run-time writers of AppConfig's three changing flags.
void SetHardwareTimestamping(bool enabled);   // clock_sync.advanced.linux_specific.hardware_timestamping
void SetEnablePtpGlobalSockets(bool enabled);  // clock_sync.advanced.ptp_tuning.enable_ptp_global_sockets
void SetOsnmaEnabled(bool enabled);            // clock_sync.trust_bridge.osnma_enabled

void SetAgentRecord(const framework::AgentRecord& record);
framework::AgentRecord GetAgentRecord();

void SetPublisherClient(std::shared_ptr<framework::Client> client);
// Empty until Run has connected one.
std::shared_ptr<framework::Client> GetPublisherClient();

}  // namespace velkarin::core
