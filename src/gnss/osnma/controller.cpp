/*
 * Ties the trust bridge to the configuration, the registered receiver and the command line.
 * NewController builds the parts and registers the handlers; Start then picks up the device
 * registered at that moment and runs the bridge under a context that Stop or the destructor
 * cancels. The cancel is one-way, so a stopped controller cannot hand out a live context again.
 * The slot for the current controller is filled separately and has its own lock.
 */
#include "gnss/osnma/controller.h"

#include <shared_mutex>
#include <thread>

#include "base/time_base.h"

#include "core/config/holders.h"
#include "gnss/device/generic_gnss_device.h"

namespace velkarin::gnss::osnma {

namespace {

constexpr const char* kNotInitialized = "trust bridge not initialized";

struct CurrentSlot {
  std::shared_mutex mu;
  std::shared_ptr<Controller> controller;
};
CurrentSlot& TheSlot() {
  // Allocated once and never freed, so a detached stop task can still reach the slot while static
  // objects are being destroyed.
  static auto* slot = new CurrentSlot();
  return *slot;
}

// The handlers hold the controller weakly: once it is gone they answer as
// for no controller at all.
std::function<base::Status()> Handler(std::weak_ptr<Controller> weak, bool enable) {
  return [weak = std::move(weak), enable]() -> base::Status {
    auto controller = weak.lock();
    if (!controller) return base::MakeError(kNotInitialized);
    return controller->SetEnabled(enable);
  };
}

}  // namespace

Controller::Controller(Config config, core::Logger logger, std::shared_ptr<TrustBridge> bridge)
    : config_(std::move(config)), logger_(std::move(logger)), trustBridge_(std::move(bridge)) {}

Controller::~Controller() { cancel_.request_stop(); }

base::Result<std::shared_ptr<Controller>> NewController(const core::Config& app, core::Logger logger,
                                                        BridgeEnvironment env) {
  Config config = extractOSNMAConfig(app);
  auto bridge = NewTrustBridge(config, logger, std::move(env));
  if (!bridge) return base::MakeError("failed to create trust bridge: " + bridge.error());
  auto controller = std::make_shared<Controller>(std::move(config), std::move(logger), std::move(bridge.value()));
  device::SetOSNMACLIHandlers(Handler(controller, true), Handler(controller, false));
  return controller;
}

base::Status Controller::Start() {
  if (!trustBridge_) return base::MakeError(kNotInitialized);
  auto device = device::CurrentGNSSDevice();
  if (!device) return base::MakeError("GNSS device not available");
  trustBridge_->SetGNSSDevice(std::move(device));
  return trustBridge_->Start(ctx());
}

base::Status Controller::Stop() {
  // Cancelling first wakes waits that run on ctx(), so the bridge's Stop does not have to sit out
  // their deadlines.
  cancel_.request_stop();
  device::SetOSNMACLIHandlers(nullptr, nullptr);
  base::Status result;
  if (trustBridge_) result = trustBridge_->Stop();
  ClearCurrentController(this);
  return result;
}

base::Status Controller::SetEnabled(bool enable) {
  if (!trustBridge_) return base::MakeError(kNotInitialized);
  // The receiver goes first: if it refuses, neither the application's flag nor config_ changes.
  if (auto st = trustBridge_->SetEnabled(ctx(), enable); !st) return st;
  core::SetOsnmaEnabled(enable);
  // Taken only for the copy, after the receiver has answered, so Enabled() is not held up by a
  // slow command.
  std::lock_guard guard(mu_);
  config_.Enabled = enable;
  return {};
}

bool Controller::Enabled() const {
  std::lock_guard guard(mu_);
  return config_.Enabled;
}

void StopWhenDone(std::shared_ptr<Controller> controller, std::stop_token done) {
  std::thread([controller = std::move(controller), done] {
    // The thread sleeps here until done fires; its captured pointer keeps the controller alive
    // until Stop has returned.
    base::Wakeup wakeup;
    const base::StopWake on_done(done, wakeup);
    wakeup.Wait();
    (void)controller->Stop();
  }).detach();
}

void SetCurrentController(std::shared_ptr<Controller> controller) {
  auto& slot = TheSlot();
  std::unique_lock guard(slot.mu);
  slot.controller = std::move(controller);
}

void ClearCurrentController(const Controller* controller) {
  auto& slot = TheSlot();
  std::unique_lock guard(slot.mu);
  // The comparison keeps a late Stop of an old controller from removing its successor.
  if (slot.controller.get() == controller) slot.controller.reset();
}

std::shared_ptr<Controller> CurrentController() {
  auto& slot = TheSlot();
  std::shared_lock guard(slot.mu);
  return slot.controller;
}

}  // namespace velkarin::gnss::osnma
