/*
 * Keeps one heap-allocated set of process-wide values behind TheHolders(), which every function
 * here goes through. Whole-object writes and the reads of the agent record and the client take the
 * one lock in that set. AppConfig and StartupConfig hand out plain references without it, and the
 * three flag setters rely on atomic stores instead. SetAppConfig fills both configuration copies,
 * and from then on the flag setters make the application copy differ from the startup copy.
 */
#include "core/config/holders.h"

#include <utility>

namespace velkarin::core {

namespace {

struct Holders {
  // Guards whole writes of app and startup, and every access to agent and client made here. It is
  // a plain std::mutex, so a thread that already holds it must not lock it again.
  std::mutex lock;
  // Both copies begin as defaults, so a reference taken before SetAppConfig still reads a complete
  // configuration.
  Config app = DefaultConfig();
  Config startup = DefaultConfig();
  framework::AgentRecord agent;
  // Null until SetPublisherClient stores one, so callers of GetPublisherClient have to test the
  // result.
  std::shared_ptr<framework::Client> client;
};

// Made on first use and never destroyed: tasks may read the configuration
// until the process ends.
Holders& TheHolders() {
  // The language runs this initialiser once, even when several threads make the first call
  // together; the others wait until it has finished.
  static Holders* holders = new Holders();
  return *holders;
}

}  // namespace

// While holding this lock, do not call SetAppConfig or the agent record and client functions
// below: they lock the same mutex and the thread would block itself. AppConfig, StartupConfig and
// the flag setters take no lock and can be called.
std::mutex& ConfigLock() { return TheHolders().lock; }

void SetAppConfig(const Config& config) {
  Holders& h = TheHolders();
  std::lock_guard guard(h.lock);
  // Assigns into the existing objects rather than replacing them, so references returned earlier
  // by AppConfig() and StartupConfig() stay valid and show the new values.
  h.app = config;
  h.startup = config;
}

// The reference stays valid until the process ends because the holders are never freed.
const Config& AppConfig() { return TheHolders().app; }
const Config& StartupConfig() { return TheHolders().startup; }

void SetHardwareTimestamping(bool enabled) {
  // Takes no lock: readers of AppConfig() do not lock either, so the atomic store is what makes
  // this change visible to them without a data race. The startup copy is left alone, as in the two
  // setters below.
  TheHolders().app.clock_sync.advanced.linux_specific.hardware_timestamping.store(enabled);
}

void SetEnablePtpGlobalSockets(bool enabled) {
  TheHolders().app.clock_sync.advanced.ptp_tuning.enable_ptp_global_sockets.store(enabled);
}

void SetOsnmaEnabled(bool enabled) { TheHolders().app.clock_sync.trust_bridge.osnma_enabled.store(enabled); }

void SetAgentRecord(const framework::AgentRecord& record) {
  Holders& h = TheHolders();
  std::lock_guard guard(h.lock);
  h.agent = record;
}

// Returns by value: the copy is made while the guard is still held, so the caller gets one whole
// record even if SetAgentRecord runs at the same moment.
framework::AgentRecord GetAgentRecord() {
  Holders& h = TheHolders();
  std::lock_guard guard(h.lock);
  return h.agent;
}

void SetPublisherClient(std::shared_ptr<framework::Client> client) {
  Holders& h = TheHolders();
  std::lock_guard guard(h.lock);
  // Drops this holder's share of the previous client while the lock is held. If that was the last
  // share, the client is destroyed here, so its destructor must not call back into the locking
  // functions of this file.
  h.client = std::move(client);
}

// The returned pointer is a share of its own, taken under the lock, so the client lives as long as
// the caller keeps it even if another one is stored meanwhile.
std::shared_ptr<framework::Client> GetPublisherClient() {
  Holders& h = TheHolders();
  std::lock_guard guard(h.lock);
  return h.client;
}

}  // namespace velkarin::core
