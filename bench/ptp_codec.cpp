// Nanoseconds per decode and per encode of each PTP record, on datagrams
// ptp4l sent (the golden captures), and the heap allocations of each (there
// should be none).
//
// Reproduce:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build/release -j3 --target bench_ptp_codec
//   build/release/bench/bench_ptp_codec
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ptp/common/messages.h"
#include "alloc_counter.h"

namespace {

using namespace velkarin::ptp;

// The first ptp4l datagram of the type (and size) from the captures.
std::vector<std::uint8_t> Capture(std::uint8_t type, std::size_t size) {
  // The build names this file by its full path: the captures sit beside it.
  std::ifstream in(std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/ptp/ptp4l_captures.txt");
  std::string line;
  while (std::getline(in, line)) {
    // Testing empty() first gives line[0] a character to look at; both kinds of line hold no
    // datagram.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string mode, port, hex;
    f >> mode >> port >> hex;
    std::vector<std::uint8_t> bytes;
    // Two hex digits make one byte, and the bound i + 1 leaves an odd last digit unread: "a5f"
    // gives the single byte 0xA5.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    // The low four bits of the first byte are the message type; the high four are masked off, so
    // 0x1B matches type 0xB. The size tells apart captures of one type, such as the 54 and 64 byte
    // Signalling messages.
    if ((bytes[0] & 0x0F) == type && bytes.size() == size) return bytes;
  }
  std::fprintf(stderr, "no capture of type %d size %zu\n", type, size);
  // Ending the process here keeps a benchmark from timing the decoding of an empty buffer.
  std::exit(1);
}

// Must run after the timing loop, when state.iterations() holds the final count. `before` has to
// be read after the caller's setup, or the setup's allocations would be spread over the
// iterations.
void Allocs(benchmark::State& state, long before) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(velkarin::bench::Allocations() - before) /
                         static_cast<double>(state.iterations()));
}

template <class R>
void BM_Decode(benchmark::State& state, std::uint8_t type, std::size_t size) {
  const auto bytes = Capture(type, size);
  const long before = velkarin::bench::Allocations();
  for (auto _ : state) {
    // A new record for each pass keeps one decode from reusing what the last one left, and puts
    // its construction into the measured time.
    R record;
    benchmark::DoNotOptimize(record.Decode(bytes));
    benchmark::DoNotOptimize(record);
  }
  Allocs(state, before);
}

template <class R>
void BM_Encode(benchmark::State& state, std::uint8_t type, std::size_t size) {
  R record;
  // The record to encode is filled from a real datagram, so Encode works on field values that were
  // once sent; this happens before the allocation count is read.
  record.Decode(Capture(type, size));
  const long before = velkarin::bench::Allocations();
  for (auto _ : state) {
    auto out = record.Encode();
    benchmark::DoNotOptimize(out);
  }
  Allocs(state, before);
}

void BM_WalkTLVs(benchmark::State& state) {
  const auto bytes = Capture(kSignalling, 64);
  const long before = velkarin::bench::Allocations();
  for (auto _ : state) {
    int n = 0;
    WalkTLVs(bytes, 64, [&](const TLVView& tlv) {
      // The decode results are summed into n, which gives the walk a result that the compiler has
      // to keep.
      RequestUnicastTransmissionTLV r;
      n += r.Decode(tlv.Bytes);
      return true;
    });
    benchmark::DoNotOptimize(n);
  }
  Allocs(state, before);
}

template <class R>
void Register(const char* name, std::uint8_t type, std::size_t size) {
  // The lambda copies type and size because it runs later, from RunSpecifiedBenchmarks, when this
  // call has returned.
  benchmark::RegisterBenchmark((std::string("decode/") + name).c_str(),
                               [=](benchmark::State& st) { BM_Decode<R>(st, type, size); });
  benchmark::RegisterBenchmark((std::string("encode/") + name).c_str(),
                               [=](benchmark::State& st) { BM_Encode<R>(st, type, size); });
}

void RegisterAll() {
  // The header is measured on the same 44-byte Sync as SyncMessage, so the two results can be
  // compared directly.
  Register<HeaderField>("header", kSync, 44);
  Register<SyncMessage>("sync", kSync, 44);
  Register<FollowUpMessage>("follow_up", kFollowUp, 44);
  Register<DelayRequestMessage>("delay_req", kDelayReq, 44);
  Register<DelayResponseMessage>("delay_resp", kDelayResp, 54);
  Register<PDelayRequestMessage>("pdelay_req", kPDelayReq, 54);
  Register<PDelayResponseMessage>("pdelay_resp", kPDelayResp, 54);
  Register<PDelayResponseFollowUpMessage>("pdelay_resp_follow_up", kPDelayRespFollowUp, 54);
  Register<AnnounceMessage>("announce", kAnnounce, 64);
  Register<SignallingMessage>("signalling", kSignalling, 54);
}

BENCHMARK(BM_WalkTLVs);

}  // namespace

int main(int argc, char** argv) {
  std::printf("PTP codec: ns per decode and encode of each record (ptp4l captures)\n");
  std::printf("reproduce: cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo && "
              "cmake --build build/release -j3 --target bench_ptp_codec && build/release/bench/bench_ptp_codec\n");
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
