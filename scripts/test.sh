#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in two
# configurations: a normal build and one with AddressSanitizer and
# UndefinedBehaviorSanitizer; last, a few seconds of each fuzz target.
# Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

run_config() {
  local name=$1
  shift
  echo "=== ${name} build ===" >&2
  cmake -S . -B "build/${name}" -G Ninja -DORVOD_WERROR=ON "$@" >/dev/null
  cmake --build "build/${name}" -j "${jobs}"
  echo "=== ${name} tests ===" >&2
  ctest --test-dir "build/${name}" --output-on-failure -j "${jobs}"
}

run_config normal
run_config asan -DORVOD_SANITIZE=address,undefined

echo "=== fuzz smoke ===" >&2
JOBS="${jobs}" scripts/fuzz.sh 5
