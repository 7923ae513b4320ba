#include "p2p/kad/lookup.h"

#include <algorithm>
#include <memory>
#include <set>

#include "base/channel.h"

namespace velkarin::p2p::kad {
namespace {

struct Reply {
  PeerId from;
  base::Result<Answer> answer;
};

class Run {
 public:
  Run(const LookupSpec& spec, base::TaskPool& pool, const Query& query, std::stop_token stop)
      : spec_(spec), pool_(pool), query_(query), requests_{stop} {
    for (const auto& peer : spec.seeds) Learn(peer);
  }
  // Requests still out learn that their answer is no longer wanted.
  ~Run() { requests_.RequestStop(); }

  base::Result<std::vector<PeerId>> Go(const OnAnswer& on_answer);

 private:
  enum class State { kNew, kAsking, kAnswered, kFailed };
  struct Candidate {
    PeerId id;
    KadKey key;
    State state = State::kNew;
  };

  void Learn(const PeerId& peer);
  void AskMore();
  void Ask(Candidate& candidate);
  Candidate& Find(const PeerId& peer);
  std::vector<PeerId> Answered() const;

  const LookupSpec& spec_;
  base::TaskPool& pool_;
  const Query& query_;
  base::StopAny requests_;  // fires on the caller's stop, and when the lookup ends
  // Shared with the requests: one may still be out when the lookup returns.
  // At most alpha are out at once, so a reply always finds room.
  std::shared_ptr<base::Channel<Reply>> replies_ = std::make_shared<base::Channel<Reply>>(kAlpha);
  std::vector<Candidate> candidates_;  // closest first
  std::set<PeerId> seen_;
  std::size_t asking_ = 0;
};

void Run::Learn(const PeerId& peer) {
  if (peer == spec_.self || !seen_.insert(peer).second) return;
  Candidate c{peer, KadKeyOf(peer)};
  auto at = std::upper_bound(candidates_.begin(), candidates_.end(), c,
                             [&](const Candidate& a, const Candidate& b) { return Closer(spec_.target, a.key, b.key); });
  candidates_.insert(at, std::move(c));
}

// Asks the closest candidates not yet asked among the k closest that have
// not failed, while fewer than alpha requests are out.
void Run::AskMore() {
  std::size_t live = 0;
  for (auto& c : candidates_) {
    if (live == spec_.k || asking_ == kAlpha) return;
    if (c.state == State::kFailed) continue;
    ++live;
    if (c.state == State::kNew) Ask(c);
  }
}

void Run::Ask(Candidate& candidate) {
  candidate.state = State::kAsking;
  auto task = [replies = replies_, query = query_, peer = candidate.id, stop = requests_.Token()] {
    (void)replies->TrySend(Reply{peer, query(peer, stop)});
  };
  if (pool_.TryPost(std::move(task))) {
    ++asking_;
  } else {
    candidate.state = State::kFailed;
  }
}

Run::Candidate& Run::Find(const PeerId& peer) {
  return *std::find_if(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.id == peer; });
}

std::vector<PeerId> Run::Answered() const {
  std::vector<PeerId> out;
  for (const auto& c : candidates_) {
    if (out.size() == spec_.k) break;
    if (c.state == State::kAnswered) out.push_back(c.id);
  }
  return out;
}

base::Result<std::vector<PeerId>> Run::Go(const OnAnswer& on_answer) {
  if (candidates_.empty()) return base::MakeError("no peers to ask");
  for (;;) {
    AskMore();
    if (asking_ == 0) return Answered();
    auto reply = replies_->Receive(requests_.Token());
    if (!reply) return base::MakeError("lookup stopped");
    --asking_;
    Candidate& from = Find(reply->from);
    if (!reply->answer.ok()) {
      from.state = State::kFailed;
      continue;
    }
    from.state = State::kAnswered;
    for (const auto& peer : reply->answer->closer) Learn(peer.id);
    if (on_answer && on_answer(reply->from, *reply->answer)) return Answered();
  }
}

}  // namespace

base::Result<std::vector<PeerId>> Lookup(const LookupSpec& spec, base::TaskPool& pool, const Query& query,
                                         const OnAnswer& on_answer, std::stop_token stop) {
  Run run(spec, pool, query, std::move(stop));
  return run.Go(on_answer);
}

}  // namespace velkarin::p2p::kad
