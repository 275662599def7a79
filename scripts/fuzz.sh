#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz, then runs each one for a fixed
# time, starting from its seed corpus in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Inputs the fuzzer finds interesting go to build/fuzz/corpus/<target>/ (the
# seeds in the repository stay small); a crashing input is written to
# build/fuzz/artifacts/<target>/ and fails the run. JOBS sets the build's
# parallelism (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
jobs=${JOBS:-$(nproc)}
build=build/fuzz

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

echo "=== fuzz build ===" >&2
# -O1 with line tables is the usual fuzzing trade: fast to build, readable
# stack traces, and still quick to run.
CC=clang CXX=clang++ cmake -S . -B "${build}" -G Ninja -DORVOD_FUZZ=ON \
  -DORVOD_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" >/dev/null
cmake --build "${build}" -j "${jobs}" --target fuzz_targets

if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do
    targets+=("$(basename "${dir}")")
  done
fi

failed=()
summary=()
for name in "${targets[@]}"; do
  echo "=== fuzz ${name} (${seconds} s) ===" >&2
  corpus="${build}/corpus/${name}"
  artifacts="${build}/artifacts/${name}"
  mkdir -p "${corpus}" "${artifacts}"
  log="${build}/fuzz-${name}.log"
  if "${build}/fuzz/fuzz_${name}" "${corpus}" "fuzz/corpus/${name}" \
      -max_total_time="${seconds}" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="${artifacts}/" >"${log}" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${log}" | tail -n 1)
    summary+=("${name}: ${runs:-?} executions")
  else
    tail -n 60 "${log}" >&2
    failed+=("${name}")
    summary+=("${name}: FAILED (see ${log} and ${artifacts}/)")
  fi
done

printf '%s\n' "${summary[@]}" >&2
if ((${#failed[@]} > 0)); then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
