#!/usr/bin/env bash
# Builds Kestrune with one sanitizer into a directory of its own and runs
# every test under it:
#
#   scripts/sanitize.sh address     # build-asan: AddressSanitizer and LeakSanitizer
#   scripts/sanitize.sh thread      # build-tsan: ThreadSanitizer
#   scripts/sanitize.sh undefined   # build-ubsan: UndefinedBehaviorSanitizer
#
# BUILD_DIR and JOBS override the directory and the parallelism. A finding
# fails the test that shows it. What is suppressed, and why, is in
# scripts/sanitizers.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
case "${1:-}" in
  address) DIR=build-asan; TOOLS="asan lsan" ;;
  thread) DIR=build-tsan; TOOLS="tsan" ;;
  undefined) DIR=build-ubsan; TOOLS="ubsan" ;;
  *)
    echo "usage: $0 address|thread|undefined" >&2
    exit 2
    ;;
esac
scripts/deps.sh
BUILD=${BUILD_DIR:-$DIR}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZER="$1"
cmake --build "$BUILD" -j "$JOBS"
BUILD=$(cd "$BUILD" && pwd)

# Each tool reads only its own kinds of suppression (and refuses a file with
# others), so every tool gets the lines of scripts/sanitizers.supp that are
# marked with its name.
for tool in $TOOLS; do
  sed -n "s/^$tool //p" "$ROOT/scripts/sanitizers.supp" >"$BUILD/$tool.supp"
done
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_init_order=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$BUILD/lsan.supp:print_suppressions=0"
# ignore_noninstrumented_modules: the memory that the system's libraries
# (gRPC's core, protobuf, paho) copy through the tool's memcpy and string
# interceptors is not checked. Those libraries synchronise in ways the tool
# cannot see, so every such copy of a large message matched a suppression
# only after a costly range search (a 256 KiB reply took over a second);
# their own accesses are not checked anyway.
export TSAN_OPTIONS="suppressions=$BUILD/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1:print_suppressions=0:ignore_noninstrumented_modules=1"
export UBSAN_OPTIONS="suppressions=$BUILD/ubsan.supp:print_stacktrace=1:halt_on_error=1"

# librdkafka starts its threads with C11 thrd_create, which glibc routes past
# ThreadSanitizer's pthread_create interceptor: the tool then crashes on the
# first allocation of such a thread, in any program that makes a Kafka
# client (a SEGV in the tool's allocator, also with called_from_lib lines
# for librdkafka). That is no finding and cannot be suppressed, so the tests
# that make Kafka clients are left out of the thread run only.
EXCLUDE=()
if [ "$1" = thread ]; then EXCLUDE=(-E '^(kafka_test|publish_stall_test)$'); fi

cd "$BUILD"
ctest --output-on-failure -j "$JOBS" --timeout 2400 "${EXCLUDE[@]}"
