#pragma once
// The iterative lookup of the DHT: ask the closest peers known for a key,
// learn closer ones from their answers and ask those, alpha requests at a
// time on a task pool, until the K closest peers heard of have all
// answered; a peer that fails is passed over.
#include <functional>
#include <stop_token>
#include <vector>

#include "base/result.h"
#include "base/stop_any.h"
#include "base/task_pool.h"
#include "p2p/host/host.h"
#include "p2p/kad/routing_table.h"

namespace velkarin::p2p::kad {

inline constexpr std::size_t kAlpha = 3;

// What a peer answered: the peers it knows closer to the key, and for a
// GET_PROVIDERS the providers it holds records of.
struct Answer {
  std::vector<PeerInfo> closer;
  std::vector<PeerInfo> providers;
};

// Asks one peer; runs on the pool, and stop fires when the lookup has
// ended without waiting for the answer.
using Query = std::function<base::Result<Answer>(const PeerId& peer, std::stop_token stop)>;
// Told of each answer on the lookup's own task; true ends the lookup.
using OnAnswer = std::function<bool(const PeerId& from, const Answer& answer)>;

struct LookupSpec {
  KadKey target;
  PeerId self;               // never asked
  std::vector<PeerId> seeds;  // the peers to start from
  std::size_t k = kBucketSize;
};

// The closest peers that answered, closest first, at most k. Errors: "no
// peers to ask" without a seed other than ourselves, "lookup stopped" when
// stop fires first.
base::Result<std::vector<PeerId>> Lookup(const LookupSpec& spec, base::TaskPool& pool, const Query& query,
                                         const OnAnswer& on_answer, std::stop_token stop);

}  // namespace velkarin::p2p::kad
