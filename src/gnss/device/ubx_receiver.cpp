/*
 * Runs the reading side of a receiver: a thread started by Attach reads the port, splits the bytes
 * into frames and hands each to HandleFrame, which picks a decoder by class and id and passes the
 * result to the device. Callbacks run on that thread, so one that waits for a confirmed command
 * holds up the very acknowledgement it needs.
 */
#include "gnss/device/ubx_receiver.h"

#include <array>

#include "gnss/ubx/tables.h"

namespace velkarin::gnss::device {

ubx::Bytes MonVerPoll() { return ubx::BuildFrame(ubx::kClassMon, ubx::kIdMonVer, {}); }

UbxReceiver::UbxReceiver(core::Logger logger, std::shared_ptr<ReceiverPort> port, base::TimeBase& time,
                         base::TimerService& timers)
    : port_(port), device_(std::make_shared<GenericGNSSDevice>(std::move(logger), std::move(port), time, timers)) {}

UbxReceiver::~UbxReceiver() {
  // The stop token also reaches the port's Read; the request must precede the join.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void UbxReceiver::Attach() {
  // Reading starts before the poll is sent, so the answer finds a reader.
  thread_ = std::jthread([this](std::stop_token stop) { ReadLoop(stop); });
  const auto poll = MonVerPoll();
  (void)device_->SendRawUBX(poll);
}

void UbxReceiver::ReadLoop(std::stop_token stop) {
  std::array<std::uint8_t, 1024> buffer{};
  while (!stop.stop_requested()) {
    auto n = port_->Read(buffer, stop);
    // A read error or zero bytes ends the thread; nothing in the loop reopens the port.
    if (!n.ok() || n.value() == 0) return;
    reader_.Feed(std::span(buffer.data(), n.value()));
    while (auto message = reader_.Next()) HandleFrame(*message);
  }
}

void UbxReceiver::HandleFrame(const ubx::UBXGenericMessage& m) {
  const auto cls = m.Header.Class;
  const auto id = m.Header.ID;
  const auto& p = m.Payload;
  if (cls == ubx::kClassAck) {
    const auto expected = ubx::AckPayloadLengths.find({cls, id});
    // The length is checked before p[0] and p[1], the acknowledged class and id, are read.
    if (expected != ubx::AckPayloadLengths.end() && p.size() == expected->second) {
      device_->SettleAcknowledgement(p[0], p[1], id == ubx::kIdAckAck);
    }
    return;
  }
  if (cls == ubx::kClassMga && id == ubx::kIdMgaAck) {
    if (auto v = ubx::DecodeMGAAck(p)) device_->DeliverMGAAck(*v);
  } else if (cls == ubx::kClassSec && id == ubx::kIdSecOsnma) {
    if (auto v = ubx::DecodeSecOsnma(p)) {
      // Recorded before delivery, so a callback that asks for the snapshot sees this message.
      device_->RecordSecOsnma(*v);
      device_->DeliverSecOsnma(*v);
      if (v->AuthSVs > 0) device_->DeliverOsnmaCount(v->AuthSVs);
    }
  } else if (cls == ubx::kClassSec && id == ubx::kIdSecSig) {
    if (auto v = ubx::DecodeSecSig(p)) device_->DeliverSecSig(*v);
  } else if (cls == ubx::kClassNav && id == ubx::kIdNavTimeTrusted) {
    if (auto v = ubx::DecodeNavTimeTrusted(p)) device_->DeliverNavTimeTrusted(*v);
  } else if (cls == ubx::kClassNav && id == ubx::kIdNavPvt) {
    if (auto v = ubx::DecodeNavPvt(p)) device_->DeliverNavPvt(*v);
  } else if (cls == ubx::kClassNav && id == ubx::kIdNavTimeUtc) {
    if (auto v = ubx::DecodeNavTimeUTC(p)) device_->DeliverNavTimeUTC(*v);
  } else if (cls == ubx::kClassMon && id == ubx::kIdMonVer) {
    if (auto v = ubx::DecodeMonVer(p)) {
      const auto model = ubx::ReceiverModels.find(ubx::MonVerModel(*v));
      // The module is set before the callback runs; a model missing from the table becomes
      // kModelUnknown.
      device_->SetGnssModule(model != ubx::ReceiverModels.end() ? model->second : ubx::kModelUnknown);
      device_->DeliverMonVer();
    }
  }
}

}  // namespace velkarin::gnss::device
