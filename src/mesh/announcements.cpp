/*
 * Publishes this node's free server seats on a gossip topic and collects the announcements of
 * other nodes from it. Opening goes from service to topic to subscription, and a member is set
 * only once its step has succeeded, so a null member shows how far it got. Sending needs just the
 * topic, while reading runs on a thread of its own that feeds a channel. Teardown joins that
 * thread first and then undoes the opening in reverse.
 */
#include "mesh/announcements.h"

#include <fmt/format.h>

#include "framework/agent_meta.h"

namespace velkarin::mesh {

CapacityAnnouncementProtocol::CapacityAnnouncementProtocol(Node& node, State& state, ScoreStore& scores,
                                                           base::TimeBase& time, p2p::gossipsub::Options options)
    : node_(node), state_(state), scores_(scores) {
  Open(time, std::move(options));
  // The thread dereferences subscription_ without a test, so it is started only when Open got that
  // far.
  if (subscription_) reader_ = std::jthread([this](std::stop_token stop) { readLoop(stop); });
}

CapacityAnnouncementProtocol::~CapacityAnnouncementProtocol() {
  // Assigning an empty jthread requests stop and joins the old one, so the reader is no longer
  // using the subscription when it is released.
  reader_ = {};
  subscription_.reset();
  topic_.reset();
  if (pubsub_) pubsub_->Stop();
}

void CapacityAnnouncementProtocol::Open(base::TimeBase& time, p2p::gossipsub::Options options) {
  auto pubsub = std::make_unique<p2p::gossipsub::GossipSub>(node_.GetHost(), time, std::move(options));
  if (const auto started = pubsub->Start(); !started.ok()) {
    logger_.Error(started.error());
    return;
  }
  pubsub_ = std::move(pubsub);
  auto topic = pubsub_->Join(std::string(kAnnouncementTopic));
  if (!topic.ok()) {
    logger_.Error(topic.error());
    return;
  }
  topic_ = std::move(*topic);
  auto subscription = topic_->Subscribe();
  if (!subscription.ok()) {
    logger_.Error(subscription.error());
    return;
  }
  subscription_ = std::move(*subscription);
}

base::Status CapacityAnnouncementProtocol::SendAnnounce(std::int64_t free_seats) {
  const auto quality = scores_.OurQualityToAdvertise();
  if (quality.capabilities().empty()) {
    return base::MakeError("We have no capabilities. Not distributing capacity.");
  }
  // A distance of exactly 1e9 still passes; only a greater one is refused.
  if (quality.rootdistance() > kMaxAnnouncedRootDistance) {
    return base::MakeError("We have too high a root distance score. Not distributing capacity.");
  }
  if (!topic_) return base::MakeError("not joined to the announcement topic");

  tessarin::PTPSetupCapacityAnnounceMessage message;
  *message.mutable_messagedata() = node_.NewMessageData(framework::NewUuid(), false);
  message.set_seatsavailable(free_seats);
  *message.mutable_upstreamquality() = quality;
  for (const auto& dms : state_.SeatsDMS()) *message.add_domainminimumscores() = dms;

  // Signed once the seats, quality and scores are filled in; changing one of them after this point
  // would no longer match the signature.
  const auto signature = node_.signProtoMessage(message);
  if (!signature.ok()) {
    logger_.Error("failed to sign pb data");
    return base::MakeError(signature.error());
  }
  message.mutable_messagedata()->set_sign(*signature);
  std::string bytes;
  if (!message.SerializeToString(&bytes)) return base::MakeError("failed to encode the announcement");
  return topic_->Publish(p2p::ViewOf(bytes));
}

std::optional<tessarin::PTPSetupCapacityAnnounceMessage> CapacityAnnouncementProtocol::Accept(
    const p2p::gossipsub::Message& message) const {
  tessarin::PTPSetupCapacityAnnounceMessage announcement;
  if (!announcement.ParseFromArray(message.data.data(), static_cast<int>(message.data.size()))) {
    logger_.Error(fmt::format("Unmarshall err: {}\n", "cannot parse invalid wire-format data"));
    return std::nullopt;
  }
  // Announcements are relayed, so their sender need not be their author.
  if (!Authenticate(node_, announcement, std::nullopt)) {
    logger_.Error("Failed to authenticate PTPSetupCapacityAnnounce message");
    return std::nullopt;
  }
  return announcement;
}

void CapacityAnnouncementProtocol::readLoop(std::stop_token stop) {
  while (auto message = subscription_->Next(stop)) {
    // Drops what came from this very host before any parsing or signature check is spent on it.
    if (message->received_from == node_.GetHost().Id()) continue;
    auto announcement = Accept(*message);
    // A rejected message is skipped and the loop goes on, whereas a Send that fails ends the
    // thread.
    if (announcement && !announcements_.Send(std::move(*announcement), stop)) return;
  }
}

}  // namespace velkarin::mesh
