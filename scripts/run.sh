#!/usr/bin/env bash
# The main job in one command. Installs what is missing and builds the daemon,
# orvo and the demo game server. With no argument it starts the demo server on
# 127.0.0.1, installs its build with orvo (live progress bars on a terminal)
# and shows the status, which is then "play". With an address it installs that
# server's build instead.
#
#   scripts/run.sh [ADDRESS]
#
# ORVO_BASE sets the daemon's base directory (default: a scratch directory for
# the demo, the daemon's own default for an address); DEMO_ARGS passes options
# to the demo server, for example DEMO_ARGS="--files 500 --size-mb 50".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${root}/build/release"
"${root}/scripts/setup.sh" >&2
cmake -S "${root}" -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "${build}" --target orvod orvo orvo-demo-server >&2

if (($# > 0)); then
  base_args=()
  [[ -n "${ORVO_BASE:-}" ]] && base_args=(--base "${ORVO_BASE}")
  exec "${build}/orvo" "${base_args[@]}" install "$1"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/orvo-run-XXXXXX")"
demo_pid=""
cleanup() {
  if [[ -n "${demo_pid}" ]]; then
    kill "${demo_pid}" 2>/dev/null || true
    wait "${demo_pid}" 2>/dev/null || true
  fi
  rm -rf "${work}"
}
trap cleanup EXIT

# shellcheck disable=SC2086 # DEMO_ARGS is a list of options
"${build}/orvo-demo-server" --env-file "${work}/demo.env" --work-dir "${work}/demo" \
  ${DEMO_ARGS:-} >"${work}/demo.out" &
demo_pid=$!
until grep -q '^ready: ' "${work}/demo.out" 2>/dev/null; do
  if ! kill -0 "${demo_pid}" 2>/dev/null; then
    echo "the demo server did not start" >&2
    exit 1
  fi
  sleep 0.1
done
address="$(sed -n 's/^manifest-build: //p' "${work}/demo.out")"
echo "demo server: ${address}, $(sed -n 's/^files: \([0-9]*\) /\1 files /p' "${work}/demo.out")" >&2

orvo=("${build}/orvo" --base "${ORVO_BASE:-${work}/base}" --env-file "${work}/demo.env")
"${orvo[@]}" install "${address}"
"${orvo[@]}" status "${address}"
