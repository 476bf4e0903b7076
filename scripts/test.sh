#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh           the whole test command (CI's)
#   scripts/test.sh --quick   the native build and its unit and end-to-end tests only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
if [ "${1:-}" = "--quick" ]; then
  quick=true
elif [ $# -gt 0 ]; then
  echo "usage: scripts/test.sh [--quick]" >&2
  exit 2
fi

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAGMEND_WERROR=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
if $quick; then
  exit 0
fi

# Every test once more, with AddressSanitizer and UndefinedBehaviorSanitizer; any report fails.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTAGMEND_SANITIZE=ON -DTAGMEND_WERROR=ON
cmake --build build-asan -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

# Each fuzz target for about 30 seconds.
scripts/fuzz.sh 30

# The native Windows program: cross-built with mingw-w64, every unit test under Wine, and
# end-to-end checks of tagmend.exe against the sandbox (scripts/test-windows.sh).
scripts/test-windows.sh build

# The packages: a Debian package and a Windows zip in dist/, each built twice from the
# commit and compared byte for byte, then checked (lintian, hardening, contents).
scripts/package.sh
scripts/check-package.sh
