#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in three
# configurations: a normal build, one with AddressSanitizer and
# UndefinedBehaviorSanitizer, and one with ThreadSanitizer; last, a few
# seconds of each fuzz target. Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# run_config NAME [cmake options...] [-- ctest options...]
# BUILD_TARGETS, when set, limits the build to those targets.
run_config() {
  local name=$1
  shift
  local cmake_args=() ctest_args=() targets=()
  while (($#)) && [[ $1 != -- ]]; do
    cmake_args+=("$1")
    shift
  done
  (($#)) && shift
  ctest_args=("$@")
  for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
  echo "=== ${name} build ===" >&2
  # Each step returns its failure itself: callers may run this under ||,
  # where set -e does not apply.
  cmake -S . -B "build/${name}" -G Ninja -DORVOD_WERROR=ON "${cmake_args[@]}" >/dev/null || return
  cmake --build "build/${name}" -j "${jobs}" "${targets[@]}" || return
  echo "=== ${name} tests ===" >&2
  ctest --test-dir "build/${name}" --output-on-failure -j "${jobs}" "${ctest_args[@]}" || return
}

# Compiling takes most of the run. The normal build is optimized as a release
# is (its benchmarks are the ones run by hand) but carries no debug
# information; the sanitizer builds use -O1 with line tables, the usual
# sanitizer trade, which compiles more than twice as fast as -O2 -g and
# still gives stack traces with file and line. Only the normal build has the
# benchmarks.
run_config normal -DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS=-O2 -DNDEBUG"
sanitizer_flags=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=-O1 -g1 -DNDEBUG"
  "-DCMAKE_CXX_FLAGS=-O1 -g1 -DNDEBUG" -DORVOD_BENCHMARKS=OFF)
# The kill-point and network-fault trials repeat whole installs; under the
# sanitizers their fixed points and a few trials are enough.
export ORVOD_CRASH_POINTS=0 ORVOD_FAULT_TRIALS=6
run_config asan "${sanitizer_flags[@]}" -DORVOD_SANITIZE=address,undefined

# ThreadSanitizer, on the test folders whose code runs on several threads
# (request tasks, transfers, cancels, child processes, the daemon itself).
# The operation control (core), the connection pool (sql), processes (sys)
# and the maintenance commands (app) run on several threads too; server,
# download, engine and platform test single units, mostly on one thread, and
# run in the other two configurations.
# Reports of the test binaries and of every daemon they start go to files,
# so that a race in a child process fails the run too (a test talking to a
# daemon that halted may otherwise only time out).
tsan_folders=(e2e bridge app net content launch sql sys core)
tsan_reports="${PWD}/build/tsan/reports"
rm -rf "${tsan_reports}"
mkdir -p "${tsan_reports}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=${PWD}/scripts/tsan.supp:log_path=${tsan_reports}/report"
tsan_status=0
tsan_targets=(orvod)
for f in "${tsan_folders[@]}"; do tsan_targets+=("orvod_${f}_tests"); done
# The kill-point and network-fault trials run one install at a time; the
# concurrency tests are the ones that matter here.
BUILD_TARGETS="${tsan_targets[*]}" run_config tsan "${sanitizer_flags[@]}" -DORVOD_SANITIZE=thread -- \
  -L "^($(IFS='|'; echo "${tsan_folders[*]}"))\$" -E "^(CrashSafetyE2E|NetworkFaultE2E)\." ||
  tsan_status=$?
unset ORVOD_CRASH_POINTS ORVOD_FAULT_TRIALS
unset TSAN_OPTIONS
if compgen -G "${tsan_reports}/report*" >/dev/null; then
  cat "${tsan_reports}"/report* >&2
  echo "ThreadSanitizer reported the problems above" >&2
  exit 1
fi
((tsan_status == 0)) || exit "${tsan_status}"

echo "=== fuzz smoke ===" >&2
JOBS="${jobs}" scripts/fuzz.sh 5
