#pragma once
// Where a sender takes back its own stamped transmissions itself: the
// socket's reader hands them over a round at a time, as it matches their
// stamps, instead of queueing each one for the controller to route. A
// master side serving thousands of unicast clients gets thousands of
// stamps a second; one by one through the controller and the port they
// fell behind their Syncs on a busy host.
//
// The sink is shared with the records that wait for stamps, so the sender
// may go away while some wait: Detach (which waits for a hand-over in
// progress) makes the sink take nothing from then on.
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "ptp/sockets/message_data.h"

namespace velkarin::ptp {

class ReportSink {
 public:
  // Each report as the socket's queue would hold it: MsgQueue 1, the
  // datagram, its transmit time as AppTimestamp, its destination as the
  // IPv4 header's.
  using Handler = std::function<void(std::span<MessageData> reports)>;

  explicit ReportSink(Handler handler) : handler_(std::move(handler)) {}

  // Called on the socket's reader; the reports are the handler's to keep.
  void Take(std::span<MessageData> reports) {
    std::lock_guard lock(mu_);
    if (handler_) handler_(reports);
  }
  void Detach() {
    std::lock_guard lock(mu_);
    handler_ = nullptr;
  }

 private:
  std::mutex mu_;
  Handler handler_;
};

}  // namespace velkarin::ptp
