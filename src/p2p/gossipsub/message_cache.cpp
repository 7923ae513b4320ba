/*
 * Two bounded stores keyed by message ID. The message cache pairs a map of entries with a queue of
 * ID lists, one per window; an ID sits in one list as long as its entry exists, so erasing a
 * window's IDs drops just its messages. The seen cache keeps the same IDs in a set and in a queue
 * ordered by expiry, and clears expired ones before it looks up or adds.
 */
#include "p2p/gossipsub/message_cache.h"

#include <algorithm>

#include "base/time_base.h"

namespace velkarin::p2p::gossipsub {

MessageCache::MessageCache(std::size_t history, std::size_t gossip)
    : gossip_(gossip), windows_(std::max<std::size_t>(history, 1)) {}

void MessageCache::Put(const MessageId& id, std::string topic, Bytes rpc) {
  // A duplicate must not be listed again: once its older window was dropped, at() in GossipIds
  // would throw for the newer listing.
  if (!entries_.emplace(id, Entry{std::move(topic), std::move(rpc), {}}).second) return;
  windows_.front().push_back(id);
}

MessageCache::Entry* MessageCache::Get(const MessageId& id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<MessageId> MessageCache::GossipIds(const std::string& topic) const {
  std::vector<MessageId> ids;
  const std::size_t windows = std::min(gossip_, windows_.size());
  for (std::size_t w = 0; w < windows; ++w) {
    for (const auto& id : windows_[w]) {
      if (entries_.at(id).topic == topic) ids.push_back(id);
    }
  }
  return ids;
}

// With 3 windows, a message outlives two shifts and goes with the third.
void MessageCache::Shift() {
  for (const auto& id : windows_.back()) entries_.erase(id);
  windows_.pop_back();
  windows_.emplace_front();
}

SeenCache::SeenCache(base::Duration ttl, std::size_t capacity)
    : ttl_(ttl), capacity_(std::max<std::size_t>(capacity, 1)) {}

bool SeenCache::Contains(const MessageId& id, base::Duration now) {
  Expire(now);
  return ids_.contains(id);
}

bool SeenCache::Add(const MessageId& id, base::Duration now) {
  Expire(now);
  if (ids_.contains(id)) return false;
  // Makes room before the insert; capacity is at least 1, so the queue is not empty here.
  if (ids_.size() >= capacity_) DropOldest();
  ids_.insert(id);
  by_expiry_.emplace_back(base::AddSaturated(now, ttl_), id);
  return true;
}

// Every ID lives as long, so the first to expire is the oldest.
void SeenCache::Expire(base::Duration now) {
  while (!by_expiry_.empty() && by_expiry_.front().first <= now) DropOldest();
}

void SeenCache::DropOldest() {
  ids_.erase(by_expiry_.front().second);
  by_expiry_.pop_front();
}

}  // namespace velkarin::p2p::gossipsub
