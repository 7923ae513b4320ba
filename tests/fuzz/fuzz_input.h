#pragma once
// What the fuzz targets share: the entry point each one defines, and
// readers of its input. Input reads a fuzz input as a stream of fixed-size
// values; past the end every value reads as zero. Read64 reads one value in
// network byte order.
#include <cstddef>
#include <cstdint>
#include <cstring>

// VELKARIN_FUZZ_TARGET(name) { ... } defines a target's entry, given
// `data` and `size`. Under libFuzzer each target is its own executable and
// the entry is LLVMFuzzerTestOneInput. The corpus replay links every target
// into one executable, so there the entry is a function of the file's own,
// registered under the target's name (the file name without _fuzz.cpp).
#if defined(VELKARIN_FUZZ_REPLAY)
namespace velkarin::fuzz {
using Entry = int (*)(const std::uint8_t* data, std::size_t size);
// Aborts on a name registered twice: a replay would run the wrong target.
bool RegisterEntry(const char* name, Entry entry);
}  // namespace velkarin::fuzz
#define VELKARIN_FUZZ_TARGET(name)                                                     \
  static int VelkarinFuzzEntry(const std::uint8_t* data, std::size_t size);           \
  [[maybe_unused]] static const bool velkarin_fuzz_entry_registered =                  \
      ::velkarin::fuzz::RegisterEntry(#name, VelkarinFuzzEntry);                       \
  static int VelkarinFuzzEntry(const std::uint8_t* data, std::size_t size)
#else
#define VELKARIN_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif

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
