#pragma once
// The wake-up notices of the servo: the main loop's ticks and the offset
// store's accepted samples, on one queue of 10.
#include <cstddef>
#include <string_view>

#include "base/channel.h"

namespace velkarin::discipline::servo {

inline constexpr int kNoticeTicker = 1;
inline constexpr int kNoticeOffsetStore = 2;
inline constexpr std::size_t kNoticeQueueSize = 10;

struct ServoNotice {
  int sender = 0;
};

using NoticeChannel = base::Channel<ServoNotice>;

// "TICKER", "OFFSETSTORE".
constexpr std::string_view NoticeName(int sender) {
  return sender == kNoticeTicker ? "TICKER" : sender == kNoticeOffsetStore ? "OFFSETSTORE" : "UNKNOWN";
}

}  // namespace velkarin::discipline::servo
