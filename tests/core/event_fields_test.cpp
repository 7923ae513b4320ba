// The field definitions of the agent's events match what the entry records
// publish: every key an event carries is defined, and every defined field is
// carried by some event. Each record is published with all its optional
// parts, so a key added to or dropped from a record shows here.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/events/algo_log_entry.h"
#include "core/events/annotation_log_entry.h"
#include "core/events/event_fields.h"
#include "core/events/external_device_log_entries.h"
#include "core/events/external_log_entry.h"
#include "core/events/host_clock_log_entry.h"
#include "core/events/ptp_load_log_entry.h"
#include "core/events/recording_sink.h"
#include "core/events/tessarin_log_entries.h"
#include "core/events/time_source_log_entry.h"
#include "core/logging/associations.h"
#include "core/logging/event_logger.h"

namespace velkarin::core {
namespace {

struct DefinedField {
  std::string group;
  bool object = false;  // its value is free-form: keys below it are its own
};

std::map<std::string, DefinedField> DefinedFields() {
  std::map<std::string, DefinedField> out;
  const YAML::Node groups = YAML::Load(std::string(EventFieldsYaml()));
  for (const auto& group : groups) {
    for (const auto& field : group["fields"]) {
      const std::string name = field["name"].Scalar();
      EXPECT_EQ(name.rfind(group["key"].Scalar() + ".", 0), 0u) << name << " is outside its group";
      EXPECT_TRUE(out.emplace(name, DefinedField{group["key"].Scalar(), field["type"].Scalar() == "object"}).second)
          << name << " is defined twice";
    }
  }
  return out;
}

void Leaves(const nlohmann::json& value, const std::string& path, std::set<std::string>& out) {
  if (!value.is_object() || value.empty()) {
    out.insert(path);
    return;
  }
  for (const auto& [key, child] : value.items()) Leaves(child, path.empty() ? key : path + "." + key, out);
}

// A client that keeps what the event queue publishes.
class KeepingClient : public framework::Client {
 public:
  void Publish(framework::Event event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  void Close() override {}
  std::vector<framework::Event> AwaitOne() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !events_.empty(); });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<framework::Event> events_;
};

Identity FullIdentity() {
  Identity id;
  id.ID = "gm1";
  id.Data = "rack 4";
  id.Associations = {"site-a"};
  id.DataJSON = nlohmann::json{{"rack", 4}};
  id.AssociationsJSON = {nlohmann::json{{"site", "a"}}};
  return id;
}

// Every entry record, each with all its optional parts.
std::vector<framework::Event> EveryEventType() {
  RecordingEventSink sink;
  TimeSourceLogEntry source;
  source.Source = "192.0.2.1";
  source.ConfiguredLogSource = "lab";
  source.ValueSet(TimeSourceLogEntry::kEMASet);
  source.Identity = FullIdentity();
  source.Log(sink);
  AlgoLogEntry{}.Log(sink);
  HostClockLogEntry host;
  host.URI = "system";
  host.Role = "slave";
  host.Log(sink);
  HostComplianceLogEntry{}.Log(sink);
  AnnotationLogEntry{}.Log(sink);
  PTPLoadLogEntry load;
  load.URI = "0";
  load.ClientType = "normal";
  load.ClientDescription = "0:1";
  load.ClientIface = "eth0";
  load.ClientVlan = 7;
  load.ClientIdentifier = "0:1";
  load.Log(sink);
  TessarinMeshLatencyLogEntry{}.Log(sink);
  TessarinPeerLogEntry{}.Log(sink);
  ExternalDeviceLogEntry device;
  device.URI = "switch1";
  device.Ports = {{"Ethernet1", "Master"}};
  device.Log(sink);
  ExternalGMDeviceLogEntry gm;
  gm.DeviceName = "gm1";
  gm.Gnss = GNSS{};
  gm.Osc = Oscillator{};
  gm.Ptp = PTP_GM{};
  gm.Log(sink);
  ExternalDeviceOcpTapTempSensorLogEntry{}.Log(sink);
  std::vector<framework::Event> events = sink.Events();

  // The associations of the peer behind a source, published every 60 s.
  AssociationsLogger associations(base::RealTimeBase(),
                                  [&](framework::Event event) { events.push_back(std::move(event)); });
  {
    std::jthread intake([&](std::stop_token stop) { associations.RunUpdateAssciations(stop); });
    associations.SubmitAssociationsUpdate({FullIdentity(), "192.0.2.1"});
    EXPECT_TRUE(associations.WaitForFiled(1));
  }
  associations.PublishUpdated();

  // A log line goes through the process's event queue.
  ExternalLogEntry{"info", "[Test]: a line"}.Log();
  auto client = std::make_shared<KeepingClient>();
  {
    std::jthread publishing([&](std::stop_token stop) { GetEventLogger().Run(stop, client); });
    for (auto& event : client->AwaitOne()) events.push_back(std::move(event));
  }
  return events;
}

TEST(EventFields, EveryKeyOfEveryEventIsDefinedAndEveryDefinitionIsUsed) {
  const auto defined = DefinedFields();
  std::set<std::string> published;
  for (const auto& event : EveryEventType()) Leaves(event.fields, "", published);

  auto definition_of = [&](const std::string& key) -> std::optional<std::string> {
    if (defined.count(key) != 0) return key;
    for (const auto& [name, field] : defined) {
      if (field.object && key.rfind(name + ".", 0) == 0) return name;
    }
    return std::nullopt;
  };
  std::set<std::string> used;
  std::set<std::string> groups_seen;
  for (const auto& key : published) {
    const auto name = definition_of(key);
    EXPECT_TRUE(name.has_value()) << key << " is published but not defined";
    if (!name) continue;
    used.insert(*name);
    groups_seen.insert(defined.at(*name).group);
  }
  for (const auto& [name, field] : defined) EXPECT_EQ(used.count(name), 1u) << name << " is defined but never published";
  EXPECT_EQ(groups_seen.size(), 10u) << "one group per event type of the catalogue";
}

}  // namespace
}  // namespace velkarin::core
