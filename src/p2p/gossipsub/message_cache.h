#pragma once
// The router's memory of messages. The message cache keeps each message
// for a number of heartbeats (history windows), so peers that hear of it
// by gossip can ask for it; the newest windows are the ones gossiped. The
// seen cache remembers message IDs for a fixed time, so a message is
// handled once however many peers send it.
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"

namespace velkarin::p2p::gossipsub {

using MessageId = Bytes;

class MessageCache {
 public:
  struct Entry {
    std::string topic;
    Bytes rpc;                        // an encoded RPC carrying the message alone
    std::map<PeerId, int> requests;  // times each peer asked for it
  };

  // history >= 1 windows are kept, the newest `gossip` of them gossiped.
  MessageCache(std::size_t history, std::size_t gossip);

  // Into the current window, unless the ID is cached already.
  void Put(const MessageId& id, std::string topic, Bytes rpc);
  Entry* Get(const MessageId& id);
  // The IDs of the topic's messages in the gossiped windows, newest first.
  std::vector<MessageId> GossipIds(const std::string& topic) const;
  // Opens a new window, dropping the messages of the oldest one.
  void Shift();

 private:
  std::size_t gossip_;
  std::map<MessageId, Entry> entries_;
  std::deque<std::vector<MessageId>> windows_;  // newest first
};

class SeenCache {
 public:
  // At most capacity >= 1 IDs; a new one past that drops the oldest.
  SeenCache(base::Duration ttl, std::size_t capacity);
  // The times are monotonic readings that never go back.
  bool Contains(const MessageId& id, base::Duration now);
  // False when the ID was seen within the time to live.
  bool Add(const MessageId& id, base::Duration now);
  std::size_t size() const { return ids_.size(); }

 private:
  void Expire(base::Duration now);
  void DropOldest();

  base::Duration ttl_;
  std::size_t capacity_;
  std::set<MessageId> ids_;
  std::deque<std::pair<base::Duration, MessageId>> by_expiry_;
};

}  // namespace velkarin::p2p::gossipsub
