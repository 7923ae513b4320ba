#pragma once
// How many connections of one kind the operator servers hold at once: the
// HTTP server's per client address, the SSH daemon's of clients that have
// not logged in yet. A place is taken when a connection is accepted and
// given back when it ends (or, for SSH, when the client has logged in).
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velkarin::operators {

class ConnectionLimit {
 public:
  // One place under a key; given back on Release or destruction.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    ~Slot() { Release(); }
    void Release();

   private:
    friend class ConnectionLimit;
    Slot(ConnectionLimit& owner, std::string key) : owner_(&owner), key_(std::move(key)) {}
    ConnectionLimit* owner_;
    std::string key_;
  };

  explicit ConnectionLimit(std::size_t per_key) : per_key_(per_key) {}
  ConnectionLimit(const ConnectionLimit&) = delete;
  ConnectionLimit& operator=(const ConnectionLimit&) = delete;

  // A place under the key, or none when the key holds all it may.
  std::optional<Slot> TryTake(const std::string& key);
  std::size_t Held(const std::string& key) const;
  std::size_t per_key() const { return per_key_; }

 private:
  void Give(const std::string& key);

  const std::size_t per_key_;
  mutable std::mutex mu_;
  std::map<std::string, std::size_t> held_;  // only keys holding a place
};

}  // namespace velkarin::operators
