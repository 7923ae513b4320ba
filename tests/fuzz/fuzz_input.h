#pragma once
// Reads a fuzz input as a stream of fixed-size values; past the end every
// value reads as zero. Read64 reads one value in network byte order.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velkarin::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  template <class T>
  T Take() {
    T v{};
    const std::size_t n = size_ < sizeof(T) ? size_ : sizeof(T);
    std::memcpy(&v, data_, n);
    data_ += n;
    size_ -= n;
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// The eight bytes at p as a big-endian value, the byte order of the wire
// formats the targets feed.
inline std::uint64_t Read64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace velkarin::fuzz
