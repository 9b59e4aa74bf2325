#!/usr/bin/env bash
# scripts/build.sh <build-dir> [cmake options...]: installs what is missing,
# configures with Ninja and builds everything (or only the targets that
# HV_TARGETS names, separated by spaces).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}; shift || true
"$top/scripts/setup.sh"
# The project's own builds treat warnings as errors (a later option wins).
cmake -S "$top" -B "$dir" -G Ninja -DHV_WERROR=ON "$@"
read -r -a targets <<<"${HV_TARGETS:-all}"
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
