#pragma once
// A UbxReceiver on the real serial port, opened on the slave side of a
// pseudo-terminal whose master side is the receiver stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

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
    if (!attach) return;
    receiver->Attach();
    // Every stand-in answers MON-VER: wait for the model it names.
    for (int i = 0; i < 400 && receiver->Device()->GnssModule() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Behave(fixtures::ReceiverBehaviour b) {
    {
      std::lock_guard guard(shared_->mu);
      shared_->behaviour = std::move(b);
    }
    // The stand-in's task may still answer while the rig goes: it holds
    // the behaviour itself.
    stand_in.SetScript(fixtures::StandardReceiver([shared = shared_] {
      std::lock_guard guard(shared->mu);
      return shared->behaviour;
    }));
  }
  device::GenericGNSSDevice& device() { return *receiver->Device(); }

  fixtures::PtyUbxStandIn stand_in;
  base::TimerService timers{base::RealTimeBase()};
  std::shared_ptr<platform::SerialPort> port;
  std::unique_ptr<device::UbxReceiver> receiver;

 private:
  struct Shared {
    std::mutex mu;
    fixtures::ReceiverBehaviour behaviour;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace velkarin::gnss::testing
