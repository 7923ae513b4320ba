#pragma once
// Counts heap allocations of the whole program, for the benchmarks'
// allocations-per-operation figures. Include in exactly one source file.
#include <atomic>
#include <cstdlib>
#include <new>

namespace velkarin::bench {
inline std::atomic<long> g_allocations{0};
inline long Allocations() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace velkarin::bench

// GCC cannot see that the malloc behind operator new is what free releases.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  velkarin::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
