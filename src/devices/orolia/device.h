#pragma once
// The grandmaster appliance monitor: logs in to the appliance's JSON web
// interface (keeping the login's cookie), learns once which features are
// the 1 GbE PTP card and the GNSS reference, and publishes every second a
// clock_sync.external_device entry with the oscillator's state, every 15th
// second also the PTP and GNSS state.
//
// Every request has a 10 s whole-request limit and ends when done fires,
// so a hanging appliance never holds the poller or the shutdown.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/config/config.h"
#include "core/events/external_device_log_entries.h"
#include "core/logging/logger.h"
#include "devices/controller/external_device.h"
#include "platform/http_client.h"

namespace velkarin::devices::orolia {

// The appliance's answers, with the members the monitor reads.
struct AuthResponse {
  std::string banner;
  std::string error;
};

struct FeatureProperties {
  std::int64_t bi = 0, fid = 0, version = 0, slot_id = 0, card_id = 0, card_version = 0, instance = 0,
               sys_instance = 0;
  std::string kts_ref, sys_ref, id, description;
};

struct FeaturesResponse {
  std::map<std::string, FeatureProperties> features;
  std::string title;
};

struct EthernetServiceSettings {
  std::string hostname;  // "EthernetGeneral"."hostname"
};

struct FidOscillator {
  std::string state, state_ldescription, mfrmdl, type_ldescription, phase_error;
};

struct Fid1GbEPtp {
  std::string mac_addr, clock_class_description, multicast_state, unicast_state;
  std::int64_t connected_slaves = 0;
  bool ptp_enable = false;
};

struct FidGpsReference {
  std::string manufacturer, cnst_ldescription;
  std::int64_t nSats = 0;
};

base::Result<AuthResponse> DecodeAuthResponse(std::string_view body);
base::Result<FeaturesResponse> DecodeFeaturesResponse(std::string_view body);
base::Result<EthernetServiceSettings> DecodeEthernetServiceSettings(std::string_view body);
// The "status" lists, one element per entry of the answer.
base::Result<std::vector<FidOscillator>> DecodeOscillatorStatus(std::string_view body);
base::Result<std::vector<Fid1GbEPtp>> DecodePTPGbStatus(std::string_view body);
base::Result<std::vector<FidGpsReference>> DecodeGNSSStatus(std::string_view body);

// The parts of the entry.
core::Oscillator OscillatorFrom(const FidOscillator& s);
core::PTP_GM PTPFrom(const Fid1GbEPtp& s);
core::GNSS GNSSFrom(const FidGpsReference& s);

struct ClientState {
  bool authenticationCompleted = false;
  bool featuresLoaded = false;
  bool EthernetServiceLoaded = false;
};

struct Internals {
  core::ExternalGMDeviceLogEntry logEntry;  // the template of every tick's entry
  std::string ptpGbFeatureID;
  std::string gnssFeatureID;
  std::int64_t counter = 0;
};

struct OroliaOptions {
  controller::MonitorEnvironment env;
  std::string ca_file;  // https: trust these CAs instead of the system's
  base::Duration request_timeout = 10 * base::kSecond;
};

class OroliaDevice final : public controller::ExternaLDevice {
 public:
  OroliaDevice(std::stop_token done, core::ExternalDevice config, OroliaOptions options = {});
  void Start() override;

  // One tick, as the poller runs it.
  void doPeriodic();
  const ClientState& State() const { return state_; }
  const Internals& GetInternals() const { return internals_; }
  const std::string& BaseURL() const { return baseURL_; }

 private:
  // How a failed fetch is reported.
  struct FetchTexts {
    // A format with one {} for a failed request; empty: no failure is told.
    std::string_view request_failed;
    bool read_failure_on_stdout = false;
  };

  void setup();
  void doLogin();
  void doLoadFeatures();
  void doLoadEthernetService();
  void getOscillatorStatus(core::ExternalGMDeviceLogEntry& entry);
  void getPTPGbStatus(core::ExternalGMDeviceLogEntry& entry);
  void getGNSSStatus(core::ExternalGMDeviceLogEntry& entry);
  std::optional<platform::HttpResponse> Fetch(const platform::HttpRequest& request, const FetchTexts& texts);
  std::optional<platform::HttpResponse> Get(const std::string& url, const FetchTexts& texts);
  // A status answer other than 200 means the login is gone.
  bool StatusOk(const platform::HttpResponse& answer);
  std::string FeatureStatusURL(const std::string& id) const;

  core::ExternalDevice config_;
  std::unique_ptr<platform::HttpClient> client_;
  std::stop_token done_;
  std::string baseURL_;
  ClientState state_;
  Internals internals_;
  core::Logger logger_;
  OroliaOptions options_;
};

base::Result<std::unique_ptr<controller::ExternaLDevice>> NewDevice(std::stop_token done,
                                                                    const core::ExternalDevice& config,
                                                                    OroliaOptions options = {});

}  // namespace velkarin::devices::orolia
