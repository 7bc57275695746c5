#!/usr/bin/env bash
# Benchmark: builds what it needs in its own build directory and, in one run,
# holds the real relay against the transport's own limit (a do-nothing echo
# client on the same stream, a raw MQTT publish on the same broker), then one
# platform-client call against the raw generated stub. See bench/.
#
#   scripts/bench.sh                      # the relay built from this tree
#   scripts/bench.sh --load 8             # the same with 8 busy CPU loops running
#   scripts/bench.sh --binary /path/kestrune   # another relay binary (old vs new)
#   scripts/bench.sh --no-large           # skip the large-settings step
#   scripts/bench.sh --no-build           # run what BUILD_DIR already holds
#
# Any other option goes to kestrune-bench as it stands (--samples N,
# --bursts N, --total N, --large-mib N). Environment: BUILD_DIR (default
# build-bench), BUILD_TYPE (default Release), JOBS (default nproc),
# BUILD_LOCK (a file to flock around the build, for machines whose builds are
# serialised).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD=${BUILD_DIR:-build-bench}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
BUILD_TYPE=${BUILD_TYPE:-Release}
JOBS=${JOBS:-$(nproc)}
BINARY=
LOAD=0
BUILD_FIRST=1
ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) BINARY=$(realpath "$2"); shift 2 ;;
    --load) LOAD=$2; ARGS+=(--load "$2"); shift 2 ;;
    --no-build) BUILD_FIRST=; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) ARGS+=("$1"); shift ;;
  esac
done

scripts/deps.sh

with_lock() {
  if [ -n "${BUILD_LOCK:-}" ]; then flock "$BUILD_LOCK" "$@"; else "$@"; fi
}
if [ -n "$BUILD_FIRST" ]; then
  TARGETS=(kestrune-bench kestrune-bench-echo kestrune-bench-facade)
  [ -n "$BINARY" ] || TARGETS+=(kestrune)
  echo "== building (${BUILD_TYPE}) in $BUILD: ${TARGETS[*]}"
  with_lock cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" >/dev/null
  with_lock cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}" >"$BUILD/bench-build.log" 2>&1 || {
    tail -n 40 "$BUILD/bench-build.log" >&2
    echo "build failed (full log: $BUILD/bench-build.log)" >&2
    exit 1
  }
fi
[ -n "$BINARY" ] || BINARY=$BUILD/cmd/kestrune/kestrune

# The benchmarks stop their own children (servers, relay, echo clients, busy
# loops), which the kernel also kills if a benchmark dies; this stops the
# benchmark itself on Ctrl-C or when the script is killed.
CHILD=
trap '[ -z "$CHILD" ] || kill -TERM "$CHILD" 2>/dev/null || true' EXIT INT TERM
run_bounded() {  # run_bounded <seconds> <command...>
  timeout --kill-after=10 "$1" "${@:2}" &
  CHILD=$!
  local status=0
  wait "$CHILD" || status=$?
  CHILD=
  return "$status"
}

echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
status=0
run_bounded 960 "$BUILD/bench/kestrune-bench" --relay "$BINARY" \
  --echo "$BUILD/bench/kestrune-bench-echo" "${ARGS[@]}" || status=$?
run_bounded 300 "$BUILD/bench/kestrune-bench-facade" --load "$LOAD" 2>"$BUILD/bench-facade.log" || {
  status=$?
  tail -n 20 "$BUILD/bench-facade.log" >&2
}
exit "$status"
