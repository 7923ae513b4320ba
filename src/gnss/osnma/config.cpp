/*
 * Builds the bridge settings from fixed defaults and lays the application's values over them. An
 * empty proxy address or a retry count of zero or less keeps the default, while the on/off flag is
 * taken over as it is.
 */
#include "gnss/osnma/config.h"

namespace velkarin::gnss::osnma {

Config DefaultConfig() {
  Config c;
  c.Enabled = false;
  c.ProxyURL = kDefaultProxyURL;
  c.PollInterval = 24 * base::kHour;
  c.TimeTrustedPollInterval = base::kSecond;
  c.TrustedTimeInjectInterval = 6 * base::kHour;
  c.SecOsnmaPollInterval = base::kSecond;
  c.HTTPTimeout = 30 * base::kSecond;
  c.RetryAttempts = 3;
  c.RetryDelay = 5 * base::kMinute;
  c.ForceUpdate = false;
  return c;
}

Config extractOSNMAConfig(const core::Config& app) {
  Config c = DefaultConfig();
  const auto& tb = app.clock_sync.trust_bridge;
  c.Enabled = tb.osnma_enabled.load();
  if (!tb.proxy_url.empty()) c.ProxyURL = tb.proxy_url;
  if (tb.retry_attempts > 0) c.RetryAttempts = tb.retry_attempts;
  return c;
}

}  // namespace velkarin::gnss::osnma
