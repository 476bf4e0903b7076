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
# fuzz NAME: runs one target and writes its outcome to build-fuzz/NAME.outcome.
fuzz() {
  local name=$1 short=${1#fuzz_}
  mkdir -p "build-fuzz/corpus/$short"
  # The repository's seeds stay untouched; what the fuzzer learns is kept in the build tree.
  if (cd build-fuzz && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "./$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix=artifacts/ "corpus/$short" "../fuzz/corpus/$short" \
      >"$name.log" 2>&1); then
    local runs
    runs=$(grep -E '^stat::number_of_executed_units' "build-fuzz/$name.log" | awk '{print $2}')
    echo "ok $name: ${runs:-?} executions in ${seconds}s" >"build-fuzz/$name.outcome"
  else
    echo "FAILED $name (see build-fuzz/$name.log)" >"build-fuzz/$name.outcome"
  fi
}

# Each target is one process on one core: as many run at once as there are cores.
for name in "${targets[@]}"; do
  rm -f "build-fuzz/$name.outcome"
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  fuzz "$name" &
done
wait

status=0
for name in "${targets[@]}"; do
  outcome=$(cat "build-fuzz/$name.outcome" 2>/dev/null || echo "FAILED $name (no outcome)")
  echo "$outcome"
  if [[ "$outcome" != ok* ]]; then
    tail -n 40 "build-fuzz/$name.log"
    status=1
  fi
done
exit $status
