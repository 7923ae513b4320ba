#include "discipline/servo/snapshot.h"

#include <algorithm>

#include "discipline/statistics/wide_math.h"

namespace velkarin::discipline::servo {

base::WallTime MeanTime(const std::vector<base::WallTime>& times) {
  if (times.empty()) return {};
  const auto n = static_cast<std::int64_t>(times.size());
  Int128 sum = 0;
  for (const auto& t : times) sum += t.UnixNanos() / n;
  return base::WallTime::FromUnixNanos(ClampToInt64(sum));
}

KeyIndicators determineSnapshotKeyIndicators(std::vector<SourceSnapshot> list) {
  KeyIndicators out;
  if (list.empty()) return out;
  const SourceSnapshot* freshest = &list.front();
  std::vector<base::WallTime> local, arrival;
  for (const auto& s : list) {
    if (s.ArrivalInStore > freshest->ArrivalInStore) freshest = &s;
    local.push_back(s.LocalTS);
    arrival.push_back(s.ArrivalInStore);
  }
  const base::WallTime newest = freshest->LocalTS;
  out.ki.localTs = MeanTime(local);
  out.ki.arrivalInStoreTs = MeanTime(arrival);

  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Ema < b.Ema; });
  out.ki.emaRange = SaturatingSub(list.back().Ema, list.front().Ema);

  const std::size_t n = list.size();
  if (n % 2 == 1) {
    const SourceSnapshot& m = list[n / 2];
    out.ki.medianOffset = m.Offset;
    out.medianKey = m.Key;
    out.fresh = !m.WasUsed && m.LocalTS == newest;
    out.used = {{m.Key, m.LocalTS}};
  } else {
    const SourceSnapshot& lo = list[n / 2 - 1];
    const SourceSnapshot& hi = list[n / 2];
    out.ki.medianOffset = MidpointTruncated(lo.Offset, hi.Offset);
    out.medianKey = lo.Key;
    out.fresh = !lo.WasUsed && !hi.WasUsed && (lo.LocalTS == newest || hi.LocalTS == newest);
    out.used = {{lo.Key, lo.LocalTS}, {hi.Key, hi.LocalTS}};
  }
  return out;
}

std::int64_t determineUnfilteredMedianOffset(const Snapshot& snapshot) {
  std::vector<std::int64_t> v;
  for (const auto& [key, s] : snapshot) v.push_back(s.UnfilteredOffset);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : MidpointTruncated(v[n / 2 - 1], v[n / 2]);
}

}  // namespace velkarin::discipline::servo
