#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs it in the foreground,
# speaking the line protocol on standard input and output.
# Usage: scripts/run.sh [base-directory]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"${root}/scripts/setup.sh" >&2
cmake -S "${root}" -B "${root}/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "${root}/build/release" --target orvod >&2
exec "${root}/build/release/orvod" "$@"
