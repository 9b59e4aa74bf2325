#!/usr/bin/env bash
# scripts/run.sh: set-up, build, then the system's main job: the example
# client that registers the deliverables in a private registry, serves a
# new database folder with the local engine and logs in to it, and drives
# what the runtime offers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/common.sh"
usage="run.sh [output-folder]"
hv_usage_check "$usage" "$@"
if [ $# -gt 1 ]; then
  echo "run.sh: unknown argument \"$2\"" >&2
  echo "usage: $usage" >&2
  exit 2
fi
dir=$top/build
# Only what the main job needs, not the tests and benchmarks.
HV_TARGETS=hv-example "$top/scripts/build.sh" "$dir"
exec "$dir/examples/hv-example" "$@"
