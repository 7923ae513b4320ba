/*
 * Polls an appliance's JSON web interface and publishes one log entry per tick. doPeriodic drives
 * the cycle: it logs in and loads the feature ids and the host name for as long as the flags in
 * state_ say they are still needed, then fills a fresh entry from the status requests. The Decode
 * functions turn answer bodies into plain records, and the From functions turn those into parts of
 * the entry. A status answer other than 200 clears the login flag, so the next tick logs in again.
 * A failed step leaves its part of the entry untouched and the tick goes on.
 */
#include "devices/orolia/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/stdout.h"
#include "base/text.h"
#include "core/identities/go_json.h"
#include "devices/json/json_fields.h"

namespace velkarin::devices::orolia {
namespace {

constexpr std::int64_t kPTPGbFid = 69;
constexpr std::int64_t kGNSSFid = 41;
// Counted in ticks: the slow parts are requested on ticks 0, 15, 30 and so on, so the very first
// entry already asks for them.
constexpr std::int64_t kSlowPartsEvery = 15;

// A plain function pointer, so only lambdas without captures fit. T cannot be deduced from a
// lambda, which is why callers of DecodeStatusList name it explicitly.
template <class T>
using FieldsDecoder = void (*)(JsonFields&, T&);

// {"status": [{"<member>": {...}}, ...]}
template <class T>
base::Result<std::vector<T>> DecodeStatusList(std::string_view body, std::string_view member,
                                              FieldsDecoder<T> decode) {
  auto parsed = ParseJsonBody(body);
  if (!parsed.ok()) return base::MakeError(parsed.error());
  std::vector<T> out;
  JsonFields top(*parsed, "StatusResponse");
  // Each element adds one item, even when `member` is absent or null and the item keeps its
  // defaults, so positions match the answer's list. An error climbs from f through wrapper to top,
  // and a single one makes the whole decode fail.
  top.List("status", [&](const nlohmann::json& element) {
    T item;
    JsonFields wrapper(element, "Status");
    wrapper.Object(member, [&](const nlohmann::json& v) {
      JsonFields f(v, std::string(member));
      decode(f, item);
      return f.status();
    });
    out.push_back(std::move(item));
    return wrapper.status();
  });
  if (!top.status().ok()) return base::MakeError(top.status().error());
  return out;
}

// A decimal integer, or 0 when the text is not one.
std::int64_t IntegerOrZero(const std::string& text) {
  auto v = base::ParseInt64(text);
  return v.ok() ? *v : 0;
}

// Header names are case-insensitive in HTTP, so a lower-case copy is compared. Taking unsigned
// char keeps std::tolower defined for bytes above 127.
bool SetsCookie(const platform::HttpResponse& answer) {
  return std::any_of(answer.headers.begin(), answer.headers.end(), [](const platform::HttpHeader& h) {
    std::string name = h.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "set-cookie";
  });
}

}  // namespace

// An absent "error" member leaves r.error empty, which doLogin reads as no complaint from the
// appliance.
base::Result<AuthResponse> DecodeAuthResponse(std::string_view body) {
  auto parsed = ParseJsonBody(body);
  if (!parsed.ok()) return base::MakeError(parsed.error());
  AuthResponse r;
  JsonFields f(*parsed, "AuthResponse");
  f.Text("banner", r.banner).Text("error", r.error);
  if (!f.status().ok()) return base::MakeError(f.status().error());
  return r;
}

base::Result<FeaturesResponse> DecodeFeaturesResponse(std::string_view body) {
  auto parsed = ParseJsonBody(body);
  if (!parsed.ok()) return base::MakeError(parsed.error());
  FeaturesResponse r;
  JsonFields f(*parsed, "FeaturesResponse");
  f.Members("features",
            [&](const std::string& key, const nlohmann::json& v) {
              // The member's name becomes the map key. doLoadFeatures keeps that key, not the "id"
              // member, as the id for the status URLs.
              FeatureProperties& p = r.features[key];
              JsonFields g(v, "FeatureProperties");
              g.Int("bi", p.bi)
                  .Int("fid", p.fid)
                  .Int("version", p.version)
                  .Int("slot_id", p.slot_id)
                  .Int("card_id", p.card_id)
                  .Int("card_version", p.card_version)
                  .Int("instance", p.instance)
                  .Int("sys_instance", p.sys_instance)
                  .Text("kts_ref", p.kts_ref)
                  .Text("sys_ref", p.sys_ref)
                  .Text("id", p.id)
                  .Text("description", p.description);
              return g.status();
            })
      .Text("title", r.title);
  if (!f.status().ok()) return base::MakeError(f.status().error());
  return r;
}

// An answer without "EthernetGeneral" still decodes and yields an empty hostname.
base::Result<EthernetServiceSettings> DecodeEthernetServiceSettings(std::string_view body) {
  auto parsed = ParseJsonBody(body);
  if (!parsed.ok()) return base::MakeError(parsed.error());
  EthernetServiceSettings r;
  JsonFields f(*parsed, "EthernetServiceSettings");
  f.Object("EthernetGeneral", [&](const nlohmann::json& v) {
    JsonFields g(v, "EthernetGeneral");
    g.Text("hostname", r.hostname);
    return g.status();
  });
  if (!f.status().ok()) return base::MakeError(f.status().error());
  return r;
}

// "state" and "phase_error" are read as JSON strings here; OscillatorFrom converts them to
// integers.
base::Result<std::vector<FidOscillator>> DecodeOscillatorStatus(std::string_view body) {
  return DecodeStatusList<FidOscillator>(body, "FidOscillator", [](JsonFields& f, FidOscillator& s) {
    f.Text("state", s.state)
        .Text("state_ldescription", s.state_ldescription)
        .Text("mfrmdl", s.mfrmdl)
        .Text("type_ldescription", s.type_ldescription)
        .Text("phase_error", s.phase_error);
  });
}

// "connected_slaves" must be a JSON integer and "ptp_enable" a JSON boolean when present; a quoted
// value in either place is a decoding error for the whole list.
base::Result<std::vector<Fid1GbEPtp>> DecodePTPGbStatus(std::string_view body) {
  return DecodeStatusList<Fid1GbEPtp>(body, "Fid1GbEPtp", [](JsonFields& f, Fid1GbEPtp& s) {
    f.Text("mac_addr", s.mac_addr)
        .Text("clock_class_description", s.clock_class_description)
        .Text("multicast_state", s.multicast_state)
        .Text("unicast_state", s.unicast_state)
        .Int("connected_slaves", s.connected_slaves)
        .Bool("ptp_enable", s.ptp_enable);
  });
}

base::Result<std::vector<FidGpsReference>> DecodeGNSSStatus(std::string_view body) {
  return DecodeStatusList<FidGpsReference>(body, "FidGpsReference", [](JsonFields& f, FidGpsReference& s) {
    f.Text("manufacturer", s.manufacturer).Text("cnst_ldescription", s.cnst_ldescription).Int("nSats", s.nSats);
  });
}

// Text that is not a decimal integer gives 0 for StateID or PhaseError, so a 0 there can also mean
// an unreadable value.
core::Oscillator OscillatorFrom(const FidOscillator& s) {
  core::Oscillator o;
  o.State = s.state_ldescription;
  o.StateID = IntegerOrZero(s.state);
  o.Description = fmt::format("{} - {}", s.mfrmdl, s.type_ldescription);
  o.PhaseError = IntegerOrZero(s.phase_error);
  return o;
}

core::PTP_GM PTPFrom(const Fid1GbEPtp& s) {
  core::PTP_GM p;
  std::string id = s.mac_addr;
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  // Lower-casing came first, so a "0X" prefix is caught too. "0x00:0C:EC:0A:2B:3C" ends up as
  // "000cec0a2b3c".
  if (id.starts_with("0x")) id.erase(0, 2);
  id.erase(std::remove(id.begin(), id.end(), ':'), id.end());
  p.ClockID = id;
  p.State = s.clock_class_description;
  p.StateID = 1;
  p.UnicastClients = s.connected_slaves;
  // The comparison is exact: "On" or "enabled" counts as not serving.
  p.ServingMulticast = s.multicast_state == "on";
  p.ServingUnicast = s.unicast_state == "on";
  // This comes last because it must override the state set above. The client count and the serving
  // flags keep what the appliance reported.
  if (!s.ptp_enable) {
    p.State = "Disabled";
    p.StateID = 0;
  }
  return p;
}

core::GNSS GNSSFrom(const FidGpsReference& s) {
  core::GNSS g;
  g.Description = s.manufacturer;
  g.Mode = s.cnst_ldescription;
  g.SatsInView = s.nSats;
  return g;
}

// logger_ is built from config_, since the parameter has been moved from by then. setup runs in
// the body because it needs config_ and options_ already initialised; it sends no request.
OroliaDevice::OroliaDevice(std::stop_token done, core::ExternalDevice config, OroliaOptions options)
    : config_(std::move(config)),
      done_(std::move(done)),
      logger_(fmt::format("ExternalDevice/{}/{}", config_.vendor, config_.host)),
      options_(std::move(options)) {
  setup();
}

void OroliaDevice::setup() {
  platform::HttpClientOptions o;
  // The client keeps the login's cookie and sends it with later requests, so all requests must go
  // through this one client_.
  o.cookies = true;
  o.timeout = options_.request_timeout;
  o.ca_file = options_.ca_file;
  client_ = std::make_unique<platform::HttpClient>(std::move(o));
  // Port 0 leaves the scheme's own port.
  baseURL_ = config_.port == 0 ? fmt::format("{}://{}", config_.transport, config_.host)
                               : fmt::format("{}://{}:{}", config_.transport, config_.host, config_.port);
  // The host stands in as device name until doLoadEthernetService has fetched the configured one.
  internals_.logEntry.Host = config_.host;
  internals_.logEntry.DeviceName = config_.host;
  internals_.logEntry.Type = "gm_orolia_securesync";
}

void OroliaDevice::Start() {
  controller::RunPoller(options_.env, done_, [this] { doPeriodic(); });
}

// The login comes first because the later requests depend on its cookie. No step stops the tick:
// after a failed login the other requests are still made, and the entry is published with at least
// host, name and type. The counter advances whatever the outcome, so a slow part that fails waits
// for the next multiple of 15.
void OroliaDevice::doPeriodic() {
  if (!state_.authenticationCompleted) doLogin();
  if (!state_.featuresLoaded) doLoadFeatures();
  if (!state_.EthernetServiceLoaded) doLoadEthernetService();
  core::ExternalGMDeviceLogEntry entry;
  entry.Host = internals_.logEntry.Host;
  entry.DeviceName = internals_.logEntry.DeviceName;
  entry.Type = internals_.logEntry.Type;
  getOscillatorStatus(entry);
  if (internals_.counter % kSlowPartsEvery == 0) {
    getPTPGbStatus(entry);
    getGNSSStatus(entry);
  }
  // The entry is captured by copy, so the closure does not depend on this stack frame.
  options_.env.PublishOnPool([entry](core::EventSink& sink) { entry.Log(sink); });
  ++internals_.counter;
}

// An empty result means that no complete answer was received, and the failure has been reported
// here as `texts` asks. An answer with an error status is still returned; judging the status is up
// to the caller.
std::optional<platform::HttpResponse> OroliaDevice::Fetch(const platform::HttpRequest& request,
                                                         const FetchTexts& texts) {
  auto answer = client_->Do(request, done_);
  if (answer.ok()) return std::move(*answer);
  // An empty text silences every failure, including a body over the size cap.
  if (texts.request_failed.empty()) return std::nullopt;
  // The client reads the whole body; a body over its cap is the read failure.
  if (answer.error() != platform::kResponseTooLarge) {
    // The format is chosen at run time, so fmt::runtime is needed to bypass the compile-time
    // check. The text must therefore be a valid format for one argument, or fmt throws.
    logger_.Warn(fmt::format(fmt::runtime(texts.request_failed), answer.error()));
  } else if (texts.read_failure_on_stdout) {
    base::PrintLine(fmt::format("Read body: {}", answer.error()));
  } else {
    logger_.Warn(fmt::format("Read body: {}\n", answer.error()));
  }
  return std::nullopt;
}

std::optional<platform::HttpResponse> OroliaDevice::Get(const std::string& url, const FetchTexts& texts) {
  platform::HttpRequest request;
  request.url = url;
  return Fetch(request, texts);
}

// Clearing the flag has no effect on the current tick; doPeriodic looks at it at the start of the
// next one. The two load steps check for 200 themselves and leave the login flag alone.
bool OroliaDevice::StatusOk(const platform::HttpResponse& answer) {
  if (answer.status == 200) return true;
  state_.authenticationCompleted = false;
  return false;
}

std::string OroliaDevice::FeatureStatusURL(const std::string& id) const {
  return fmt::format("{}/Features/status/{}/status.json", baseURL_, id);
}

// The JSON is assembled by hand around the two encoded strings. AppendGoJsonString has to supply
// the quotes, since the literals here have none around the values: user "u" and password "p" are
// meant to give {"Username":{"username":"u","password":"p"}}.
void OroliaDevice::doLogin() {
  std::string body = R"({"Username":{"username":)";
  core::AppendGoJsonString(body, config_.username);
  body += R"(,"password":)";
  core::AppendGoJsonString(body, config_.password);
  body += "}}";
  platform::HttpRequest request;
  request.method = "POST";
  request.url = baseURL_ + "/users/login.json";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  auto answer = Fetch(request, {"Couldn't POST authURL: {}\n"});
  if (!answer) return;
  // A login counts only when the appliance says so in its own terms and
  // has handed out the cookie every later request needs.
  auto auth = DecodeAuthResponse(answer->body);
  // Integer division accepts every status from 200 to 299. The body must also decode and carry no
  // error text.
  const bool accepted = answer->status / 100 == 2 && auth.ok() && auth->error.empty();
  // SetsCookie looks at this answer and HasCookies at the client's store. Both are needed: a
  // cookie left from an earlier login would satisfy the second check alone.
  if (accepted && SetsCookie(*answer) && client_->HasCookies()) {
    state_.authenticationCompleted = true;
    return;
  }
  // The appliance's own error text is preferred. Otherwise the status is logged, so a 200 answer
  // that brought no cookie appears as "Authentication error: 200".
  const std::string why = auth.ok() && !auth->error.empty() ? auth->error : std::to_string(answer->status);
  logger_.Warn(fmt::format("Authentication error: {}\n", why));
}

void OroliaDevice::doLoadFeatures() {
  auto answer = Get(baseURL_ + "/Features.json", {"Couldn't POST features URL: {}\n"});
  // Only the appliance's own list counts: a refusal is tried again next tick.
  if (!answer || answer->status != 200) return;
  auto features = DecodeFeaturesResponse(answer->body);
  if (!features.ok()) {
    logger_.Warn(fmt::format("Error in features not nil: {}\n", features.error()));
    return;
  }
  // Keys in byte order; of several features with one fid the first wins.
  for (const auto& [key, properties] : features->features) {
    // With fid 69 under both "A" and "B", the map visits "A" first and the empty() test keeps "B"
    // from replacing it.
    if (properties.fid == kPTPGbFid && internals_.ptpGbFeatureID.empty()) internals_.ptpGbFeatureID = key;
    if (properties.fid == kGNSSFid && internals_.gnssFeatureID.empty()) internals_.gnssFeatureID = key;
  }
  // The flag records that a list was decoded, not that either feature was found in it.
  state_.featuresLoaded = true;
}

void OroliaDevice::doLoadEthernetService() {
  // The empty texts keep a failed request silent, and a status other than 200 is silent too; only
  // an undecodable body is logged. The step is repeated each tick until it succeeds.
  auto answer = Get(baseURL_ + "/Ethernets/serviceSettings.json", {});
  if (!answer || answer->status != 200) return;
  auto settings = DecodeEthernetServiceSettings(answer->body);
  if (!settings.ok()) {
    logger_.Warn(fmt::format("Error in features not nil: {}\n", settings.error()));
    return;
  }
  // Changes the template, so this tick's entry already carries the new name, as doPeriodic copies
  // it afterwards.
  internals_.logEntry.DeviceName = settings->hostname;
  state_.EthernetServiceLoaded = true;
}

void OroliaDevice::getOscillatorStatus(core::ExternalGMDeviceLogEntry& entry) {
  auto answer = Get(baseURL_ + "/Oscillators/status.json",
                      {"Couldn't GET oscillators status URL: {}\n"});
  if (!answer || !StatusOk(*answer)) return;
  auto status = DecodeOscillatorStatus(answer->body);
  if (!status.ok()) {
    logger_.Warn(fmt::format("Error in oscillators not nil: {}\n", status.error()));
    return;
  }
  // Only the first oscillator is reported; an empty list leaves entry.Osc as it was.
  if (!status->empty()) entry.Osc = OscillatorFrom(status->front());
}

void OroliaDevice::getPTPGbStatus(core::ExternalGMDeviceLogEntry& entry) {
  // The `true` sends the message about an oversized body to standard output instead of the logger.
  auto answer = Get(FeatureStatusURL(internals_.ptpGbFeatureID),
                      {"Couldn't GET PTPGbStatus URL: {}\n", true});
  if (!answer || !StatusOk(*answer)) return;
  auto status = DecodePTPGbStatus(answer->body);
  if (!status.ok()) {
    logger_.Warn(fmt::format("Error in ptpGbStatus not nil: {}\n", status.error()));
    return;
  }
  if (!status->empty()) entry.Ptp = PTPFrom(status->front());
}

void OroliaDevice::getGNSSStatus(core::ExternalGMDeviceLogEntry& entry) {
  // The bare "{}" logs the request error with no text around it.
  auto answer = Get(FeatureStatusURL(internals_.gnssFeatureID), {"{}"});
  if (!answer || !StatusOk(*answer)) return;
  auto status = DecodeGNSSStatus(answer->body);
  if (!status.ok()) {
    logger_.Warn(fmt::format("Error in gnssStatus not nil: {}\n", status.error()));
    return;
  }
  if (!status->empty()) entry.Gnss = GNSSFrom(status->front());
}

// No request is made here, so an unreachable appliance does not show as an error from this
// function; it only comes to light once polling starts.
base::Result<std::unique_ptr<controller::ExternaLDevice>> NewDevice(std::stop_token done,
                                                                    const core::ExternalDevice& config,
                                                                    OroliaOptions options) {
  return std::unique_ptr<controller::ExternaLDevice>(
      std::make_unique<OroliaDevice>(std::move(done), config, std::move(options)));
}

}  // namespace velkarin::devices::orolia
