#pragma once
// The load of one PTP port instance once a second: packets in and out per
// message type, subscriptions, and where the client came from
// (clock_sync.host.ptpstats, pruned per URI).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "core/events/event_sink.h"

namespace velkarin::core {

struct InOutPackets {
  std::int64_t In = 0;
  std::int64_t Out = 0;

  nlohmann::json MapStr() const;  // {in, out}
};

struct PTPPackets {
  InOutPackets Announce;
  InOutPackets Sync;
  InOutPackets FollowUp;
  InOutPackets DelayRequest;
  InOutPackets DelayResponse;
  InOutPackets Signalling;
  InOutPackets Management;
  InOutPackets IrrelevantMulticast;

  // {announce, sync, follow_up, delay_req, delay_resp, signalling,
  //  management, irrelevant_multicast}, each {in, out}
  nlohmann::json MapStr() const;
};

struct PTPSubscriptions {
  std::int64_t AnnounceSubscriptions = 0;
  std::int64_t SyncSubscriptions = 0;
  std::int64_t DelayRequestSubscriptions = 0;

  nlohmann::json MapStr() const;  // {announce, sync, delay_req}
  std::int64_t GetMaxSubscriptions() const;
};

struct PTPLoadLogEntry {
  std::string URI;
  std::string ClientType;  // the origin's type; no origin is published when empty
  std::string ClientDescription;
  std::string ClientIface;
  std::int64_t ClientVlan = 0;
  std::string ClientIdentifier;
  std::uint8_t Domain = 0;
  bool IsBMC = false;
  bool ServeMulticast = false;
  bool ServeUnicast = false;
  PTPPackets Packets;
  // Own Syncs and Pdelay_Resps whose transmit stamp was lost, so that no
  // follow-up went out for them.
  std::int64_t LostTransmitStamps = 0;
  PTPSubscriptions Subscriptions;

  void Log() const;
  void Log(EventSink& sink) const;
};

}  // namespace velkarin::core
