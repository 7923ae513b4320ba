// The connection manager's choices in virtual time, with connections that
// are only numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/virtual_time_base.h"
#include "p2p/host/conn_manager.h"

namespace velkarin::p2p::conn_manager_test {
namespace {

using base::kSecond;

PeerId NewPeer() { return PeerId::FromPublicKey(PrivateKey::Generate(KeyType::kEd25519)->public_key()); }

// A manager over numbered connections, each of a peer of its own, that
// records what it closes and reports it closed as a host would.
class Managed {
 public:
  explicit Managed(base::VirtualTimeBase& time)
      : manager_(time, ConnManagerOptions{}, [this](ConnectionId id) { Closing(id); }) {}

  // Connections first..last-1, opened now.
  void Open(ConnectionId first, ConnectionId last) {
    for (ConnectionId id = first; id < last; ++id) {
      const PeerId peer = NewPeer();
      {
        std::lock_guard lock(mu_);
        peers_.emplace(id, peer);
        open_.insert(id);
      }
      manager_.Opened(id, peer);
    }
  }
  const PeerId& PeerOf(ConnectionId id) {
    std::lock_guard lock(mu_);
    return peers_.at(id);
  }
  std::set<ConnectionId> Open() {
    std::lock_guard lock(mu_);
    return open_;
  }
  bool WaitForOpen(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_.size() == count; });
  }
  ConnectionManager& manager() { return manager_; }

 private:
  void Closing(ConnectionId id) {
    {
      std::lock_guard lock(mu_);
      open_.erase(id);
      changed_.notify_all();
    }
    manager_.Closed(id);
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<ConnectionId, PeerId> peers_;
  std::set<ConnectionId> open_;
  ConnectionManager manager_;  // last: its thread calls Closing
};

// Steps virtual time one look of the manager at a time, each look done
// (the manager asleep again) before the next.
void AdvanceLooks(base::VirtualTimeBase& time, int looks) {
  for (int i = 0; i < looks; ++i) {
    ASSERT_TRUE(time.WaitForSleepers(1));
    time.Advance(10 * kSecond);
  }
  ASSERT_TRUE(time.WaitForSleepers(1));
}

TEST(P2pHost, ConnManagerTrimsToLowOnlyOnceTheGraceHasPassed) {
  base::VirtualTimeBase time;
  Managed m(time);
  m.Open(1, 31);
  EXPECT_EQ(m.Open().size(), 30u);  // each opening looked, all too young

  AdvanceLooks(time, 5);  // 50 s
  EXPECT_EQ(m.Open().size(), 30u);
  m.Open(31, 32);  // young when the others come of age
  AdvanceLooks(time, 1);  // 60 s: the first thirty are trimmable
  ASSERT_TRUE(m.WaitForOpen(12));
  EXPECT_TRUE(m.Open().contains(31));

  // Back under the high mark nothing more is closed, however long it lasts.
  AdvanceLooks(time, 12);
  EXPECT_EQ(m.Open().size(), 12u);
}

TEST(P2pHost, ConnManagerKeepsProtectedPeersWhileAnyTagRemains) {
  base::VirtualTimeBase time;
  Managed m(time);
  m.Open(1, 31);
  for (ConnectionId id = 1; id <= 14; ++id) m.manager().Protect(m.PeerOf(id), "ptp");
  m.manager().Protect(m.PeerOf(1), "dht");
  EXPECT_TRUE(m.manager().Unprotect(m.PeerOf(1), "ptp"));  // "dht" still holds
  EXPECT_FALSE(m.manager().Unprotect(m.PeerOf(14), "ptp"));
  EXPECT_FALSE(m.manager().IsProtected(m.PeerOf(14)));

  AdvanceLooks(time, 6);
  // Thirteen protected ones stay, more than low: every other one goes.
  ASSERT_TRUE(m.WaitForOpen(13));
  for (ConnectionId id = 1; id <= 13; ++id) EXPECT_TRUE(m.Open().contains(id)) << id;
}

TEST(P2pHost, ConnManagerLooksAtEachNewConnection) {
  base::VirtualTimeBase time;
  Managed m(time);
  m.Open(1, 25);
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(61 * kSecond);
  ASSERT_TRUE(time.WaitForSleepers(1));  // the timer's look found no excess
  EXPECT_EQ(m.Open().size(), 24u);
  m.Open(25, 26);
  // The opening itself trimmed to low, keeping the one too young to go.
  EXPECT_EQ(m.Open().size(), 12u);
  EXPECT_TRUE(m.Open().contains(25));
}

}  // namespace
}  // namespace velkarin::p2p::conn_manager_test
