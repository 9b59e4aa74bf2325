#!/usr/bin/env bash
# scripts/fuzz.sh [--build-only] [build-dir] [seconds]: builds every
# hv_fuzzer target with clang under AddressSanitizer +
# UndefinedBehaviorSanitizer and runs them side by side (HV_JOBS at a time,
# default one a core), each for a bounded time, starting from its
# committed corpus and the seeds its seed program writes.  A crash, a leak,
# a time-out or an allocation over 256 MiB fails the run; the failing input
# is left in <build-dir>/fuzz-artifacts/ and belongs in the target's corpus
# once fixed.  A file <corpus>.options beside a target's corpus adds
# libFuzzer flags (say a larger -max_len for a format whose faults need
# long inputs): flags separated by spaces or lines, lines starting with #
# ignored.  --build-only builds the targets and runs none (CI builds them
# while a suite runs, and runs them alone).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/common.sh"
usage="fuzz.sh [--build-only] [build-dir] [seconds]"
build_only=
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
hv_usage_check "$usage" "$@"
dir=${1:-$top/build-fuzz}
seconds=${2:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]] || [ $# -gt 2 ]; then
  echo "fuzz.sh: bad argument \"${3:-$seconds}\"" >&2
  echo "usage: $usage" >&2
  exit 2
fi
jobs=$(hv_jobs)
# A tree already configured for fuzzing (say by an earlier --build-only) is
# used as it is: the build re-runs CMake itself when the project changed.
if ! grep -qs '^HV_FUZZ:BOOL=ON$' "$dir/CMakeCache.txt"; then
  hv_use_ccache
  cmake -S "$top" -B "$dir" -G Ninja "${hv_fuzz_tree[@]}" "${hv_launcher[@]}" >/dev/null
fi
list="$dir/fuzzers.txt"
[ -s "$list" ] || { echo "fuzz: no fuzz targets"; exit 0; }
targets=$(cut -d'|' -f1 "$list")
seeders=$(cut -d'|' -f4 "$list" | sort -u | xargs -r -n1 basename)
cmake --build "$dir" -j "$jobs" --target $targets $seeders
[ -z "$build_only" ] || exit 0
# A small quarantine, so that the RSS limit measures the target, not ASan.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:quarantine_size_mb=16
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$dir/fuzz-artifacts" "$dir/fuzz-logs"
rm -f "$dir"/fuzz-logs/*.status
# The targets run side by side, one a core; each writes its own log, which
# is printed (the tail of it) when it ends.
run_one() {
  local name=$1 binary=$2 corpus=$3 seeds=$4
  local work="$dir/fuzz-corpus/$name" log="$dir/fuzz-logs/$name.log"
  mkdir -p "$work"
  [ -n "$seeds" ] && "$seeds" "$name" "$work"
  local dirs=("$work")
  [ -n "$corpus" ] && [ -d "$corpus" ] && dirs+=("$corpus")
  local opts=()
  if [ -n "$corpus" ] && [ -f "${corpus%/}.options" ]; then
    read -r -d '' -a opts < <(grep -v '^[[:space:]]*#' "${corpus%/}.options"; printf '\0') || true
  fi
  local rc=0
  "$binary" -max_total_time="$seconds" -rss_limit_mb=256 -malloc_limit_mb=256 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/fuzz-artifacts/$name-" "${opts[@]}" "${dirs[@]}" >"$log" 2>&1 || rc=$?
  echo "fuzz: $name for $seconds s ${opts[*]}: $([ $rc = 0 ] && echo ok || echo "FAILED ($rc)")"
  tail -15 "$log"
  return $rc
}
# At most one target a job at a time; each leaves its exit status in a file.
while IFS='|' read -r name binary corpus seeds; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  ( set +e; run_one "$name" "$binary" "$corpus" "$seeds"; echo $? >"$dir/fuzz-logs/$name.status" ) &
done < "$list"
wait
failed=0
while IFS='|' read -r name _; do
  [ "$(cat "$dir/fuzz-logs/$name.status" 2>/dev/null)" = 0 ] || { echo "fuzz: $name failed"; failed=1; }
done < "$list"
exit $failed
