#!/usr/bin/env bash
# scripts/fuzz.sh [build-dir] [seconds]: builds every hv_fuzzer target with
# clang under AddressSanitizer + UndefinedBehaviorSanitizer and runs each
# for a bounded time, starting from its committed corpus and the seeds its
# seed program writes.  A crash, a leak, a time-out or an allocation over
# 256 MiB fails the run; the failing input is left in
# <build-dir>/fuzz-artifacts/ and belongs in the target's corpus once fixed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build-fuzz}
seconds=${2:-60}
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DHV_FUZZ=ON -DHV_SANITIZE="address;undefined" -DHV_BUILD_TESTS=OFF -DHV_BUILD_BENCHMARKS=OFF \
  -DHV_WERROR=OFF -DCMAKE_CXX_FLAGS="-Wno-invalid-constexpr -Wno-unknown-warning-option" >/dev/null
list="$dir/fuzzers.txt"
[ -s "$list" ] || { echo "fuzz: no fuzz targets"; exit 0; }
targets=$(cut -d'|' -f1 "$list")
seeders=$(cut -d'|' -f4 "$list" | sort -u | xargs -r -n1 basename)
cmake --build "$dir" --target $targets $seeders
# A small quarantine, so that the RSS limit measures the target, not ASan.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:quarantine_size_mb=16
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$dir/fuzz-artifacts"
while IFS='|' read -r name binary corpus seeds; do
  work="$dir/fuzz-corpus/$name"
  mkdir -p "$work"
  [ -n "$seeds" ] && "$seeds" "$name" "$work"
  dirs=("$work")
  [ -n "$corpus" ] && [ -d "$corpus" ] && dirs+=("$corpus")
  # A target's own options (such as a larger -max_len for formats whose
  # inputs need more than libFuzzer's default) in <corpus>.options.
  opts=()
  [ -n "$corpus" ] && [ -f "$corpus.options" ] && read -r -a opts < "$corpus.options"
  echo "fuzz: $name for $seconds s ${opts[*]}"
  "$binary" -max_total_time="$seconds" -rss_limit_mb=256 -malloc_limit_mb=256 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/fuzz-artifacts/$name-" "${opts[@]}" "${dirs[@]}" 2>&1 | tail -15
  [ "${PIPESTATUS[0]}" = 0 ] || { echo "fuzz: $name failed"; exit 1; }
done < "$list"
