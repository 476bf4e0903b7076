#!/usr/bin/env bash
# Batches over trees of folders against the local sandbox, each with a home (and so a ledger)
# of its own:
#   1. 20,000 files whose jobs end at once, at --parallel 32: in one folder (`batch`), in 400
#      folders of 50 (`batch --recursive`), and the same tree into an output tree
#      (`--recursive --output-dir OUT`); wall time (the median of REPEAT runs), CPU per file
#      and peak memory, each tree beside the one folder.
#   2. 1,000 files in 20 folders whose jobs take 2 seconds (`batch --recursive`), beside the
#      floor: a job's file holds its worker for one 3-second poll step at least (the first
#      read, at once, finds the job in progress; the next comes 3 s later and finds it done),
#      so each of the --parallel workers takes ceil(files / parallel) files one after another:
#      ceil(files / parallel) x 3 s.
#   3. 100,000 small files in 1,000 folders, jobs ending at once, at --parallel 32
#      (`batch --recursive`): the peak resident memory, with records streamed as they become
#      final.
#
#   bench/tree_bench.sh [BUILD_DIR]      (default: build, with its tagmend-sandbox)
#   FILES, FOLDERS, PARALLEL, REPEAT: part 1 (20000, 400, 32, 3); SLOW_FILES, SLOW_FOLDERS,
#   SLOW_PARALLEL, JOB_MS: part 2 (1000, 20, 8, 2000); BIG_FILES, BIG_FOLDERS: part 3 (100000,
#   1000); PARTS="1 2 3" chooses the parts.
# Needs GNU time (Debian: time). Part 2 takes about ceil(files / parallel) x 3 s (6 minutes
# at the defaults), part 3 a few minutes.
# Targets: each tree at most 1.1 x the one folder's time; part 2 within 1.05 x the floor;
# part 3 at most 64 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
files=${FILES:-20000}
folders=${FOLDERS:-400}
parallel=${PARALLEL:-32}
repeat=${REPEAT:-3}
slow_files=${SLOW_FILES:-1000}
slow_folders=${SLOW_FOLDERS:-20}
slow_parallel=${SLOW_PARALLEL:-8}
job_ms=${JOB_MS:-2000}
big_files=${BIG_FILES:-100000}
big_folders=${BIG_FOLDERS:-1000}
parts=" ${PARTS:-1 2 3} "
. scripts/lib/tools.sh
for program in "$build/tagmend" "$build/tagmend-sandbox"; do
  need "$program" "cmake --build $build --target tagmend tagmend-sandbox"
done
need /usr/bin/time "scripts/deps.sh installs Debian's time"
tagmend=$(realpath "$build/tagmend")
sandbox=$(realpath "$build/tagmend-sandbox")

work=$(mktemp -d)
. scripts/lib/servers.sh
. scripts/lib/home.sh
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
export TAGMEND_API_KEY=sandbox-demo-key

# sandbox_with JOB_MS: a fresh sandbox whose jobs take that long, with credits for every run.
sandbox_with() {
  stop_servers
  start_server "$work/sandbox.url" "$sandbox" --port 0 --job-ms "$1" \
    --annual-credits 1000000000 --workers 128
  export TAGMEND_API_URL=$started_url/api/v1
}

report=$(cat samples/report.pdf)
# make_tree DIR FILES FOLDERS: FILES PDFs of distinct contents, spread evenly over FOLDERS
# folders of DIR in two levels (DIR/gNN/fNNNN); one folder: DIR itself.
make_tree() {
  local dir=$1 count=$2 spread=$3 i folder
  for ((i = 0; i < count; i++)); do
    if [ "$spread" -eq 1 ]; then
      folder=$dir
    else
      printf -v folder '%s/g%02d/f%04d' "$dir" $((i % spread % 20)) $((i % spread))
    fi
    [ -d "$folder" ] || mkdir -p "$folder"
    printf '%s\n%% copy %s-%d\n' "$report" "$dir" "$i" >"$folder/doc-$i.pdf"
  done
}

# run NAME EXPECTED ARGS...: `tagmend batch ARGS` in a home of its own; prints the wall time
# (s), the CPU per file (ms) and the peak resident set (KiB). Fails unless EXPECTED files were
# fixed.
run() {
  local name=$1 expected=$2
  shift 2
  private_home "$work/home-$name"
  /usr/bin/time -f '%e %U %S %M' -o "$work/$name.time" "$tagmend" batch "$@" \
    >"$work/$name.out" 2>"$work/$name.err" || {
    echo "failed: tagmend batch $*" >&2
    tail -n 5 "$work/$name.err" >&2
    exit 1
  }
  local fixed
  fixed=$(grep -c '"status": "completed"' "$work/$name.out" || true)
  [ "$fixed" -eq "$expected" ] || {
    echo "$name: $fixed of $expected files fixed" >&2
    exit 1
  }
  awk -v n="$expected" '{ printf "%.2f %.3f %d\n", $1, ($2 + $3) * 1000 / n, $4 }' \
    "$work/$name.time"
  rm -rf "$work/home-$name" "$work/$name.out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

if [[ "$parts" == *" 1 "* ]]; then
  sandbox_with 0
  echo "1. $files files, jobs ending at once, --parallel $parallel; wall time: median of $repeat runs"
  declare -A wall cpu rss
  for kind in flat tree out; do wall[$kind]=; cpu[$kind]=; rss[$kind]=0; done
  for ((r = 1; r <= repeat; r++)); do
    for kind in flat tree out; do
      rm -rf "$work/src" "$work/out"
      if [ "$kind" = flat ]; then
        make_tree "$work/src" "$files" 1
        args=(--parallel "$parallel" "$work/src")
      else
        make_tree "$work/src" "$files" "$folders"
        args=(--recursive --parallel "$parallel" "$work/src")
        [ "$kind" = out ] && args=(--output-dir "$work/out" "${args[@]}")
      fi
      read -r s c k < <(run "$kind-$r" "$files" "${args[@]}")
      wall[$kind]+="$s "
      cpu[$kind]+="$c "
      [ "$k" -gt "${rss[$kind]}" ] && rss[$kind]=$k
    done
  done
  rm -rf "$work/src" "$work/out"
  flat_s=$(printf '%s\n' ${wall[flat]} | median)
  printf '%-52s %9s %9s %11s %8s\n' "" "seconds" "ms CPU" "peak RSS" "x flat"
  for kind in flat tree out; do
    s=$(printf '%s\n' ${wall[$kind]} | median)
    c=$(printf '%s\n' ${cpu[$kind]} | median)
    case $kind in
      flat) label="one folder: batch" ;;
      tree) label="$folders folders: batch --recursive" ;;
      out) label="$folders folders: batch --recursive --output-dir" ;;
    esac
    awk -v l="$label" -v s="$s" -v c="$c" -v k="${rss[$kind]}" -v f="$flat_s" -v flat="$kind" 'BEGIN {
      v = flat == "flat" ? "" : ((s / f <= 1.1 ? "ok" : "OVER") " (1.1x)")
      printf "%-52s %9.2f %9.3f %7.1f MiB %7.2fx  %s\n", l, s, c, k / 1024, s / f, v }'
  done
  echo "(runs: flat ${wall[flat]}| tree ${wall[tree]}| output tree ${wall[out]}s)"
  echo
fi

if [[ "$parts" == *" 2 "* ]]; then
  sandbox_with "$job_ms"
  rm -rf "$work/src"
  make_tree "$work/src" "$slow_files" "$slow_folders"
  read -r s c k < <(run slow "$slow_files" --recursive --parallel "$slow_parallel" "$work/src")
  rm -rf "$work/src"
  floor=$(((slow_files + slow_parallel - 1) / slow_parallel * 3))
  echo "2. $slow_files files in $slow_folders folders, $job_ms ms jobs, --parallel $slow_parallel"
  awk -v s="$s" -v c="$c" -v k="$k" -v f="$floor" -v n="$slow_files" -v p="$slow_parallel" 'BEGIN {
    printf "batch --recursive: %.1f s, %.3f ms CPU per file, %.1f MiB; floor ceil(%d / %d) x 3 s = %d s: %.3fx  %s (1.05x)\n",
      s, c, k / 1024, n, p, f, s / f, (s / f <= 1.05 ? "ok" : "OVER") }'
  echo
fi

if [[ "$parts" == *" 3 "* ]]; then
  sandbox_with 0
  rm -rf "$work/src"
  make_tree "$work/src" "$big_files" "$big_folders"
  read -r s c k < <(run big "$big_files" --recursive --parallel "$parallel" "$work/src")
  rm -rf "$work/src"
  echo "3. $big_files files in $big_folders folders, jobs ending at once, --parallel $parallel"
  awk -v s="$s" -v c="$c" -v k="$k" 'BEGIN {
    printf "batch --recursive: peak RSS %.1f MiB  %s (64 MiB); %.1f s, %.3f ms CPU per file\n",
      k / 1024, (k <= 65536 ? "ok" : "OVER"), s, c }'
fi
