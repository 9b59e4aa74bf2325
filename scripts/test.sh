#!/usr/bin/env bash
# scripts/test.sh [build-dir] [cmake options...]: set-up, build and the
# whole test suite.  Exits non-zero when anything fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}; shift || true
"$top/scripts/build.sh" "$dir" "$@"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600
