#!/usr/bin/env bash
# scripts/test.sh [build-dir] [cmake options...]: set-up, build (as
# scripts/build.sh does: the Release build users get, warnings as errors)
# and the whole test suite.  Exits non-zero when anything fails.  HV_JOBS
# sets the number of jobs (default: the number of cores).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/common.sh"
hv_usage_check "test.sh [build-dir] [cmake options...]" "$@"
dir=${1:-$top/build}; shift || true
jobs=$(hv_jobs)
"$top/scripts/build.sh" "$dir" "$@"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
