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

# Nothing here writes into the caller's home: the tests give every program they start a home
# of its own, and the tools that keep a cache there are pointed at the build folders (npm's
# by tests/interop/run.sh and packaging/mcpb/make-bundle.sh, Wine's by
# scripts/test-windows.sh). The home is listed before the run and compared after it, leaving
# out only the checkout and the temporary folder when they lie inside it, since the builds
# and the tests write there.
. scripts/lib/home.sh
caller_home=${HOME:-/nonexistent}
home_before=$(mktemp)
home_after=$(mktemp)
trap 'rm -f "$home_before" "$home_after"' EXIT
home_listing "$caller_home" "$PWD" "${TMPDIR:-/tmp}" >"$home_before"
check_home() {
  home_listing "$caller_home" "$PWD" "${TMPDIR:-/tmp}" >"$home_after"
  home_unchanged test.sh "$caller_home" "$home_before" "$home_after"
}

# Most tests wait on a sandbox or a child process rather than compute: twice as many run at
# once as there are cores.
tests_at_once=$(($(nproc) * 2))
# One line after each stage with the time taken since the start.
stage_done() {
  echo "test.sh: $1 done at $((SECONDS / 60))m$((SECONDS % 60))s"
}

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAGMEND_WERROR=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$tests_at_once"
stage_done "the native build and its tests"
if $quick; then
  check_home
  exit 0
fi

# Every test once more, with AddressSanitizer and UndefinedBehaviorSanitizer; any report fails.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTAGMEND_SANITIZE=ON -DTAGMEND_WERROR=ON
cmake --build build-asan -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$tests_at_once"
stage_done "the sanitizer build and its tests"

# Each fuzz target for about 30 seconds.
scripts/fuzz.sh 30
stage_done "the fuzz targets"

# The native Windows program: cross-built with mingw-w64, every unit test under Wine, and
# end-to-end checks of tagmend.exe against the sandbox (scripts/test-windows.sh).
scripts/test-windows.sh build
stage_done "the Windows stage"

# The packages: a Debian package and a Windows zip in dist/, each built twice from the
# commit and compared byte for byte, then checked (lintian, hardening, contents).
scripts/package.sh
scripts/check-package.sh
stage_done "the packages"
check_home
