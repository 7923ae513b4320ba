#pragma once
// Capacity announcements: every node with free server seats publishes a
// signed announcement of them on the publish/subscribe topic
// "announcement"; every node reads the topic, authenticates what it gets
// and hands each announcement on to discovery's receiver, which files the
// announcers in the foreign-seat table.
//
// The read task ends with the subscription, not with the agent's done: it
// stops when the protocol is destroyed or the publish/subscribe service
// stops.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/result.h"
#include "base/time_base.h"
#include "core/logging/logger.h"
#include "mesh/node.h"
#include "mesh/ptpsetup.pb.h"
#include "mesh/scores.h"
#include "mesh/state.h"
#include "p2p/gossipsub/gossipsub.h"

namespace velkarin::mesh {

inline constexpr std::string_view kAnnouncementTopic = "announcement";
// An announcement whose root distance is above this is not sent.
inline constexpr float kMaxAnnouncedRootDistance = 1e9f;

// Authenticated announcements, handed one at a time (capacity 0): the read
// task waits until the receiver takes each one.
using AnnouncementQueue = base::Channel<tessarin::PTPSetupCapacityAnnounceMessage>;

class CapacityAnnouncementProtocol {
 public:
  // Starts a publish/subscribe service on the node's host, joins and
  // subscribes to the topic and starts the read task. Each failure is
  // logged; without the service or the topic nothing is published or
  // read, without the subscription nothing is read.
  CapacityAnnouncementProtocol(Node& node, State& state, ScoreStore& scores, base::TimeBase& time,
                               p2p::gossipsub::Options options = {});
  ~CapacityAnnouncementProtocol();
  CapacityAnnouncementProtocol(const CapacityAnnouncementProtocol&) = delete;
  CapacityAnnouncementProtocol& operator=(const CapacityAnnouncementProtocol&) = delete;

  // Publishes an announcement of free_seats with this node's advertised
  // quality and its current per-domain minimum scores. Refused while the
  // quality has no capability or a root distance above 1e9.
  base::Status SendAnnounce(std::int64_t free_seats);

  AnnouncementQueue& Announcements() { return announcements_; }

 private:
  void Open(base::TimeBase& time, p2p::gossipsub::Options options);
  void readLoop(std::stop_token stop);
  // Decodes and authenticates one message of the topic; logs why not.
  std::optional<tessarin::PTPSetupCapacityAnnounceMessage> Accept(const p2p::gossipsub::Message& message) const;

  Node& node_;
  State& state_;
  ScoreStore& scores_;
  core::Logger logger_{"CapacityAnnouncementProtocol"};
  std::unique_ptr<p2p::gossipsub::GossipSub> pubsub_;
  std::unique_ptr<p2p::gossipsub::Topic> topic_;
  std::unique_ptr<p2p::gossipsub::Subscription> subscription_;
  AnnouncementQueue announcements_{0};
  std::jthread reader_;  // last: stopped and joined first
};

}  // namespace velkarin::mesh
