#pragma once
// The reduction of a pool of sources to the key indicators of one host
// clock: the steering offset (the latest offset of the source whose moving
// average is the median of the pool), the spread of the averages, the mean
// local and arrival times, and whether the median is fresh (its samples
// have not steered yet and include the newest arrival).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "discipline/servo/offsets.h"

namespace velkarin::discipline::servo {

struct SnapshotKI {
  std::int64_t medianOffset = 0;
  std::int64_t emaRange = 0;
  base::WallTime localTs;
  base::WallTime arrivalInStoreTs;
};

struct KeyIndicators {
  SnapshotKI ki;
  bool fresh = false;
  // The median's samples (lower first for an even count), to be marked
  // used when fresh.
  std::vector<UsedSample> used;
  // The key of the median's source (the lower one for an even count).
  std::string medianKey;
};

// The indicators of one list; the list is sorted by EMA (stable, so equal
// averages keep key order).
KeyIndicators determineSnapshotKeyIndicators(std::vector<SourceSnapshot> list);

// The median of the unfiltered offsets of a non-empty snapshot.
std::int64_t determineUnfilteredMedianOffset(const Snapshot& snapshot);

// The mean of the times as nanoseconds since 1970, each term divided first.
base::WallTime MeanTime(const std::vector<base::WallTime>& times);

// The pool grouped by clock name.
using SSMap = std::map<std::string, std::vector<SourceSnapshot>>;

}  // namespace velkarin::discipline::servo
