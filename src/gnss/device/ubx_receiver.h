#pragma once
// The receiver code behind a GenericGNSSDevice: one task reads the port,
// cuts frames, settles confirmed commands from ACK-ACK and ACK-NAK, keeps
// the security state and hands decoded messages to the device's callbacks.
// When attached it asks once for MON-VER to learn the receiver model.
#include <memory>
#include <thread>

#include "gnss/device/generic_gnss_device.h"
#include "gnss/ubx/frame_reader.h"

namespace velkarin::gnss::device {

class UbxReceiver {
 public:
  UbxReceiver(core::Logger logger, std::shared_ptr<ReceiverPort> port, base::TimeBase& time,
              base::TimerService& timers);
  // Ends the reading task.
  ~UbxReceiver();
  UbxReceiver(const UbxReceiver&) = delete;
  UbxReceiver& operator=(const UbxReceiver&) = delete;

  // Starts reading and sends the MON-VER poll.
  void Attach();
  const std::shared_ptr<GenericGNSSDevice>& Device() const { return device_; }

  // One received frame, as the reading task hands it on.
  void HandleFrame(const ubx::UBXGenericMessage& message);

 private:
  void ReadLoop(std::stop_token stop);

  std::shared_ptr<ReceiverPort> port_;
  std::shared_ptr<GenericGNSSDevice> device_;
  ubx::FrameReader reader_;
  std::jthread thread_;
};

// The MON-VER poll request.
ubx::Bytes MonVerPoll();

}  // namespace velkarin::gnss::device
