#!/usr/bin/env bash
# scripts/run.sh: set-up, build, then the system's main job: the example
# client that registers the deliverables in a private registry, serves a
# new database folder with the local engine and logs in to it, and drives
# what the runtime offers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$top/build
"$top/scripts/build.sh" "$dir"
exec "$dir/examples/hv-example" "$@"
