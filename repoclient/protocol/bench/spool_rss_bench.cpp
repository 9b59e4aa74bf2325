// A 1 GiB reply body through the reply spool: written in 64 KB pieces as
// the transport delivers them, then read back whole.  Reports the peak
// resident memory of the process (goal: under 16 MiB) as a counter; run it
// alone, since peak RSS is a process-wide figure.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <vector>

#include "wire/lazy_spool_buf.h"

namespace repoclient {
namespace {

constexpr uint64_t kBody = uint64_t(1) << 30;
constexpr size_t kPiece = 65536;

double PeakRssMiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_SpoolOneGiB(benchmark::State& state) {
  std::vector<char> piece(kPiece);
  for (size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<char>(i * 31);
  uint64_t checksum = 0;
  for (auto _ : state) {
    LazySpoolBuf spool;
    for (uint64_t written = 0; written < kBody; written += kPiece) spool.sputn(piece.data(), kPiece);
    spool.ReopenForReading();
    std::vector<char> in(kPiece);
    for (std::streamsize n; (n = spool.sgetn(in.data(), kPiece)) > 0;) checksum += static_cast<unsigned char>(in[0]);
  }
  benchmark::DoNotOptimize(checksum);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody * 2));
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_SpoolOneGiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace repoclient

BENCHMARK_MAIN();
