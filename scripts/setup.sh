#!/usr/bin/env bash
# Installs, when missing, every Debian 12 package the build, the tests and the tools use.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev libyaml-cpp-dev libzip-dev
  libarchive-dev libzstd-dev zlib1g-dev libssl-dev libsodium-dev libfmt-dev libgtest-dev
  libcli11-dev
  # test fixtures and peers
  zip unzip zstd sqlite3 tinyproxy libcpp-httplib-dev python3 openssl ca-certificates
  tar gzip coreutils curl
  # fuzzing and sanitizer runtimes
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
