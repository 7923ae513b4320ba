#pragma once
// Publishes the JSON associations of the peers behind time sources every
// 60 s: the newest update of each source URI, once.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/channel.h"
#include "base/time_base.h"
#include "core/identities/identity.h"
#include "core/logging/logger.h"
#include "framework/event.h"

namespace velkarin::core {

struct AssociationUpdate {
  Identity identity;
  std::string URI;
  bool updated = false;
};

class AssociationsLogger {
 public:
  using Publish = std::function<void(framework::Event)>;
  AssociationsLogger(base::TimeBase& time, Publish publish);

  // Non-blocking: a full conduit drops the update with an Info line.
  // While the intake task runs, the update is filed at once instead.
  void SubmitAssociationsUpdate(AssociationUpdate update);
  // The intake task: files each update under its URI, replacing the older.
  // It files what the conduit holds and then, until done, has the
  // submitters file their updates themselves rather than waking it for
  // each one.
  void RunUpdateAssciations(std::stop_token done);
  // Starts the intake task and publishes every 60 s until done.
  void RunAssociationsLogging(std::stop_token done);
  // One publication: every updated entry's associations, then marked done.
  void PublishUpdated();
  // True once the intake task has filed n updates in all, false when that
  // has not happened within `limit`. Submitting only queues an update, so
  // this is how a caller knows the next publication will see it.
  bool WaitForFiled(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void FileLocked(AssociationUpdate update);

  base::TimeBase& time_;
  Publish publish_;
  base::Channel<AssociationUpdate> conduit_{10};
  std::mutex mu_;
  std::map<std::string, AssociationUpdate> clock_sources_;
  std::size_t filed_ = 0;
  bool intake_running_ = false;
  std::condition_variable filed_changed_;
  Logger logger_{"Logging/Associations"};
};

AssociationsLogger& GetAssociationsLogger();
void RunAssociationsLogging(std::stop_token done);

}  // namespace velkarin::core
