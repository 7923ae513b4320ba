#pragma once
// Settings of one trust bridge, derived from the application configuration.
#include <cstdint>
#include <string>

#include "base/time.h"
#include "core/config/config.h"

namespace velkarin::gnss::osnma {

struct Config {
  bool Enabled = false;
  std::string ProxyURL;
  base::Duration PollInterval{0};
  base::Duration TimeTrustedPollInterval{0};
  base::Duration TrustedTimeInjectInterval{0};
  base::Duration SecOsnmaPollInterval{0};  // kept; the SEC-OSNMA poll runs every second regardless
  base::Duration HTTPTimeout{0};
  std::int64_t RetryAttempts = 0;  // kept; nothing reads it
  base::Duration RetryDelay{0};    // kept; nothing reads it
  bool ForceUpdate = false;
};

inline constexpr const char* kDefaultProxyURL = "http://localhost:8080";

// The unit's defaults (not the agent's DefaultConfig).
Config DefaultConfig();

// Enabled, and the proxy address and retry attempts when set.
Config extractOSNMAConfig(const core::Config& app);

}  // namespace velkarin::gnss::osnma
