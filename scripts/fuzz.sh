#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a bounded time.
#   scripts/fuzz.sh            about 30 seconds per target (the test command's run)
#   scripts/fuzz.sh 900        15 minutes per target, by hand
#   scripts/fuzz.sh 60 url     one target
# Crashes land in build-fuzz/artifacts/; each is to become a regression test.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
only=${2:-}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAGMEND_FUZZ=ON -DTAGMEND_TESTS=OFF -DTAGMEND_SANDBOX=OFF >/dev/null
targets=()
for source in fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  [ -n "$only" ] && [ "$name" != "fuzz_$only" ] && continue
  targets+=("$name")
done
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

mkdir -p build-fuzz/artifacts
status=0
for name in "${targets[@]}"; do
  short=${name#fuzz_}
  work=build-fuzz/corpus/$short
  mkdir -p "$work"
  # The repository's seeds stay untouched; what the fuzzer learns is kept in the build tree.
  log=build-fuzz/$name.log
  if ! (cd build-fuzz && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "./$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
        -print_final_stats=1 -artifact_prefix=artifacts/ "corpus/$short" "../fuzz/corpus/$short" \
        >"$name.log" 2>&1); then
    echo "FAILED $name (see $log)"
    tail -n 40 "$log"
    status=1
    continue
  fi
  runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
  echo "ok $name: ${runs:-?} executions in ${seconds}s"
done
exit $status
