#pragma once
// The offsets each servo run saw of the master clock's sources, so that the
// clock logging can report their spread once a second.
#include <cstdint>
#include <mutex>
#include <vector>

namespace velkarin::discipline::servo {

class Traceability {
 public:
  void AddOffset(std::int64_t offset, bool master);
  // Largest minus smallest (saturating); 0 for an empty list.
  std::int64_t getOffsetRange();
  void ResetOffsets();
  // The range, then the list emptied, as one step.
  std::int64_t TakeOffsetRange();

 private:
  std::mutex lock_;
  std::vector<std::int64_t> masterClockSources_;
};

}  // namespace velkarin::discipline::servo
