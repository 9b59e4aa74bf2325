# Helpers the scripts share (sourced, not run).

# hv_jobs: the number of parallel jobs, HV_JOBS or the number of cores.
hv_jobs() {
  local jobs=${HV_JOBS:-$(nproc)}
  if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "HV_JOBS must be a positive number, not \"$jobs\"" >&2
    exit 2
  fi
  echo "$jobs"
}

# hv_use_ccache: sets hv_launcher to the CMake options that run the
# compilers through ccache when it is installed and the caller chose no
# launcher of their own.  Paths below the clone are hashed relative to it
# (unless ccache's configuration sets base_dir), so that another clone's
# objects are hits.
hv_use_ccache() {
  hv_launcher=()
  if [ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] || ! command -v ccache >/dev/null; then
    return 0
  fi
  hv_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  if [ -z "${CCACHE_BASEDIR:-}" ] && [ -z "$(ccache -k base_dir 2>/dev/null)" ]; then
    export CCACHE_BASEDIR=$top
  fi
}

# hv_usage_check <usage> "$@": answers -h/--help with the usage (exit 0);
# a first word that is an option the script does not know with the usage
# on standard error, naming it (exit 2).  The script's own words follow.
hv_usage_check() {
  local usage=$1
  shift
  case "${1:-}" in
    -h|--help) echo "usage: $usage"; exit 0 ;;
    -*) echo "${usage%% *}: unknown option \"$1\"" >&2; echo "usage: $usage" >&2; exit 2 ;;
  esac
}

# hv_no_arguments <usage> "$@": for a script that takes no words at all,
# refuses the first one with the usage on standard error (exit 2).
hv_no_arguments() {
  local usage=$1
  shift
  if [ $# -gt 0 ]; then
    echo "${usage%% *}: unknown argument \"$1\"" >&2
    echo "usage: $usage" >&2
    exit 2
  fi
}

# The fuzz tree: clang under AddressSanitizer + UndefinedBehaviorSanitizer,
# the libraries instrumented for libFuzzer, only the fuzz targets and what
# they need (no tests, no benchmarks; CI adds -DHV_BUILD_TESTS=ON and runs
# the suite in the same tree).
hv_fuzz_tree=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  -DHV_FUZZ=ON -DHV_SANITIZE="address;undefined" -DHV_BUILD_TESTS=OFF -DHV_BUILD_BENCHMARKS=OFF
  -DHV_WERROR=OFF -DCMAKE_CXX_FLAGS="-Wno-invalid-constexpr -Wno-unknown-warning-option")
