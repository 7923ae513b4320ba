#pragma once
// A UbxReceiver on the real serial port, opened on the slave side of a
// pseudo-terminal whose master side is the receiver stand-in.
#include <gtest/gtest.h>

#include <memory>

#include "base/timer_service.h"
#include "gnss/device/ubx_receiver.h"
#include "platform/serial_port.h"
#include "ubx_receiver/ubx_stand_in.h"

namespace velkarin::gnss::testing {

class ReceiverRig {
 public:
  explicit ReceiverRig(fixtures::ReceiverBehaviour behaviour = {}) { Behave(std::move(behaviour)); }
  ~ReceiverRig() { receiver.reset(); }

  // Opens the port and attaches the receiver (which asks for MON-VER).
  void Open(bool attach = true) {
    auto opened = platform::OpenSerialPort(stand_in.Path(), 115200);
    ASSERT_TRUE(opened.ok()) << opened.error();
    port = std::move(opened.value());
    receiver = std::make_unique<device::UbxReceiver>(core::Logger("GNSS/Receiver"), port, base::RealTimeBase(),
                                                     timers);
    if (attach) receiver->Attach();
  }
  void Behave(fixtures::ReceiverBehaviour b) {
    {
      std::lock_guard guard(mu_);
      behaviour_ = std::move(b);
    }
    stand_in.SetScript(fixtures::StandardReceiver([this] {
      std::lock_guard guard(mu_);
      return behaviour_;
    }));
  }
  device::GenericGNSSDevice& device() { return *receiver->Device(); }

  fixtures::PtyUbxStandIn stand_in;
  base::TimerService timers{base::RealTimeBase()};
  std::shared_ptr<platform::SerialPort> port;
  std::unique_ptr<device::UbxReceiver> receiver;

 private:
  std::mutex mu_;
  fixtures::ReceiverBehaviour behaviour_;
};

}  // namespace velkarin::gnss::testing
