#!/usr/bin/env bash
# scripts/build.sh [build-dir] [cmake options...]: installs what is missing,
# configures with Ninja and builds everything (or only the targets that
# HV_TARGETS names, separated by spaces).  The build is the optimised one
# users get (Release: g++ -O3) with the project's warnings as errors; a
# later option wins (say -DCMAKE_BUILD_TYPE=RelWithDebInfo).
#
# HV_JOBS sets the number of jobs (default: the number of cores).  When
# ccache is installed, the compilers run through it, with the cache where
# ccache keeps it by default (~/.cache/ccache, or what CCACHE_DIR or
# ccache.conf say): outside the clone, so that a later run or another
# clone on the same machine finds it.  CCACHE_DISABLE=1 turns it off.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/common.sh"
hv_usage_check "build.sh [build-dir] [cmake options...]" "$@"
dir=${1:-$top/build}; shift || true
jobs=$(hv_jobs)
"$top/scripts/setup.sh"
hv_use_ccache
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_WERROR=ON "${hv_launcher[@]}" "$@"
read -r -a targets <<<"${HV_TARGETS:-all}"
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
