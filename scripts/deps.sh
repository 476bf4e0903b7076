#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; only what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  nlohmann-json3-dev libyaml-cpp-dev libcurl4-openssl-dev
  libgtest-dev googletest
  libcpp-httplib-dev libssl-dev zlib1g-dev openssl
  clang libfuzzer-14-dev time
)
# Node.js runs the interoperability check with the official MCP client; a machine that
# already has node and npm (from any source) keeps them.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
