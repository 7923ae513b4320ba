#pragma once
// Readings of external timing equipment, all as clock_sync.external_device:
// a PTP switch port's view of its master, a grandmaster appliance's state
// and a time card's temperature sensor.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/events/event_sink.h"

namespace velkarin::core {

// Pruned per URI.
struct ExternalDeviceLogEntry {
  std::string Host;
  std::string URI;
  std::string DisplayName;
  std::string ClockID;
  std::string Protocol;
  std::string Type;
  std::int64_t Offset = 0;
  std::int64_t OnewayDelay = 0;
  std::int64_t MasterPorts = 0;
  std::int64_t SlavePorts = 0;
  std::string GMClockID;
  std::map<std::string, std::string> Ports;  // port name -> state

  void Log() const;
  void Log(EventSink& sink) const;
};

struct GNSS {
  std::string Description;
  std::string Mode;
  std::int64_t SatsInView = 0;
};

struct Oscillator {
  std::string State;
  std::int64_t StateID = 0;
  std::string Description;
  std::int64_t PhaseError = 0;
};

struct PTP_GM {
  std::string State;
  std::int64_t StateID = 0;
  std::string ClockID;
  bool ServingMulticast = false;
  bool ServingUnicast = false;
  std::int64_t UnicastClients = 0;
};

// Pruned per DeviceName; each part is published only when present.
struct ExternalGMDeviceLogEntry {
  std::string Host;
  std::string DeviceName;
  std::string Type;
  std::optional<GNSS> Gnss;
  std::optional<Oscillator> Osc;
  std::optional<PTP_GM> Ptp;

  void Log() const;
  void Log(EventSink& sink) const;
};

// Pruned per DeviceName.
struct ExternalDeviceOcpTapTempSensorLogEntry {
  std::string DeviceName;
  std::string SerialPortPath;
  std::string Iface;
  std::string Type;
  std::int64_t Temperature = 0;
  std::int64_t Frequency = 0;

  void Log() const;
  void Log(EventSink& sink) const;
};

}  // namespace velkarin::core
