#!/usr/bin/env bash
# The ledger of paid jobs at the sizes an archive reaches: ledgers of 0, 100,000 and 1,000,000
# finished documents, for the program of today (ledger.db, SQLite) beside the last one that
# kept a ledger of JSON Lines (ledger.jsonl, read and parsed whole by every command). For each
# size and program, side by side:
#   - a fix of one new file: wall time and peak resident memory;
#   - `batch --dry-run` over a folder of 1,000 files: the same;
#   - `jobs --limit 100` (the JSON Lines version has no --limit: its `jobs`, to /dev/null);
#   - a batch of 20,000 files whose jobs end at once, at --parallel 32: CPU (user + system)
#     per file, wall time and peak memory.
# The old ledger is written by bench/make_old_ledger.sh (three lines per document, as that
# version wrote them); the program of today imports it on first use, timed once per size.
# Times are hyperfine's medians; memory is the largest peak resident set of those runs. Each
# ledger is judged against the empty one timed again right before it, so that the machine's
# load of the moment weighs on both alike.
#
#   bench/ledger_bench.sh [BUILD_DIR [OLD_BUILD_DIR]]
#     BUILD_DIR: the program of today (default: build, built with its tagmend-sandbox).
#     OLD_BUILD_DIR (or OLD_BUILD=DIR): a build of the JSON Lines version to take as it is;
#       without it, that version (the parent of the commit that added
#       src/ledger/sqlite_ledger.cpp) is exported into build-bench/jsonl-src and built in
#       build-bench/jsonl, once.
#   SIZES="0 100000" chooses the ledgers (default "0 100000 1000000"; the empty one is always
#   measured, as the others are judged against it); RUNS=N the runs of each short command
#   (default 10), BIG_RUNS=N those of the JSON Lines version over a ledger of more than 100,000
#   documents (default 3: it takes tens of seconds there); DRY_FILES, BATCH_FILES and
#   PARALLEL the folder sizes and the files in flight (1000, 20000, 32).
# Needs hyperfine and GNU time (Debian: hyperfine, time). At a million documents the JSON
# Lines version holds several GiB and its runs take minutes in all.
# Targets (the program of today): a fix and the dry run within 10 ms of the empty ledger's
# time and at most 16 MiB; jobs --limit 100 at most 20 ms; the batch at most 0.5 ms of CPU
# per file.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
old_build=${2:-${OLD_BUILD:-}}
sizes=${SIZES:-0 100000 1000000}
runs=${RUNS:-10}
big_runs=${BIG_RUNS:-3}
dry_files=${DRY_FILES:-1000}
batch_files=${BATCH_FILES:-20000}
parallel=${PARALLEL:-32}
. scripts/lib/tools.sh
for program in "$build/tagmend" "$build/tagmend-sandbox"; do
  need "$program" "cmake --build $build --target tagmend tagmend-sandbox"
done
need hyperfine "scripts/deps.sh installs Debian's hyperfine"
need /usr/bin/time "scripts/deps.sh installs Debian's time"
new=$(realpath "$build/tagmend")
sandbox=$(realpath "$build/tagmend-sandbox")

# The JSON Lines version, built from its own export once per commit.
if [ -z "$old_build" ]; then
  added=$(git log --format=%H --diff-filter=A -- src/ledger/sqlite_ledger.cpp | tail -n 1)
  [ -n "$added" ] || { echo "no commit added src/ledger/sqlite_ledger.cpp" >&2; exit 1; }
  old_commit=$(git rev-parse "$added^")
  old_build=build-bench/jsonl
  if [ "$(cat "$old_build/.commit" 2>/dev/null)" != "$old_commit" ] || [ ! -x "$old_build/tagmend" ]; then
    echo "building the JSON Lines version ($old_commit) in $old_build"
    rm -rf build-bench/jsonl-src "$old_build"
    mkdir -p build-bench/jsonl-src
    git archive "$old_commit" | tar -x -C build-bench/jsonl-src
    cmake -S build-bench/jsonl-src -B "$old_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      >build-bench/jsonl-build.log 2>&1 &&
      cmake --build "$old_build" -j"${TAGMEND_JOBS:-8}" --target tagmend \
        >>build-bench/jsonl-build.log 2>&1 ||
      { tail -n 30 build-bench/jsonl-build.log >&2; exit 1; }
    echo "$old_commit" >"$old_build/.commit"
  fi
fi
need "$old_build/tagmend" "a build of the JSON Lines version"
old=$(realpath "$old_build/tagmend")

work=$(mktemp -d)
. scripts/lib/servers.sh
. scripts/lib/home.sh
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
export TAGMEND_API_KEY=sandbox-demo-key

# One sandbox for every run: jobs end at their first read, credits for all of them.
start_server "$work/sandbox.url" "$sandbox" --port 0 --job-ms 0 --annual-credits 1000000000 \
  --workers 128
export TAGMEND_API_URL=$started_url/api/v1

report=$(cat samples/report.pdf)
# make_pdfs DIR COUNT TAG: COUNT PDFs of distinct contents in DIR (the sample with a comment
# after its end).
make_pdfs() {
  local dir=$1 count=$2 tag=$3 i
  mkdir -p "$dir"
  for ((i = 1; i <= count; i++)); do
    printf '%s\n%% copy %s-%d\n' "$report" "$tag" "$i" >"$dir/doc-$i.pdf"
  done
}
# A new file for each fix (hyperfine's --prepare): content never sent before, no output yet.
cat >"$work/fresh.sh" <<'EOF'
dir=$1
rm -f "$dir/new_fixed.pdf"
{ cat "$2"; printf '%% fresh %s %s\n' "$(date +%s%N)" "$RANDOM"; } >"$dir/new.pdf"
EOF

# measure NAME RUNS COMMAND...: the median wall time of the command (seconds) and its largest
# peak resident set (KiB) over hyperfine's runs, one warm-up run first.
measure() {
  local name=$1 count=$2
  shift 2
  local rss=$work/$name.rss
  rm -f "$rss"
  hyperfine -N --style none --runs "$count" --warmup 1 ${PREPARE:+--prepare "$PREPARE"} \
    --export-csv "$work/$name.csv" -- "/usr/bin/time -f %M -a -o $rss $*" >"$work/$name.log" \
    2>&1 || {
    echo "failed: $*" >&2
    tail -n 20 "$work/$name.log" >&2
    exit 1
  }
  local median
  median=$(awk -F, 'NR == 2 { print $4 }' "$work/$name.csv")
  echo "$median $(grep -E '^[0-9]+$' "$rss" | sort -n | tail -n 1)"
}

# batch_cpu NAME PROGRAM: a batch of BATCH_FILES new files at --parallel; prints the CPU per
# file (ms), the wall time (s) and the peak resident set (KiB).
batch_cpu() {
  local name=$1 program=$2 dir=$work/$1
  make_pdfs "$dir" "$batch_files" "$name"
  /usr/bin/time -f '%e %U %S %M' -o "$work/$name.time" "$program" batch --parallel "$parallel" \
    "$dir" >"$work/$name.out" 2>"$work/$name.err" || {
    echo "failed: $program batch --parallel $parallel $dir" >&2
    tail -n 5 "$work/$name.err" >&2
    exit 1
  }
  local fixed
  fixed=$(find "$dir" -name '*_fixed.pdf' | wc -l)
  [ "$fixed" -eq "$batch_files" ] || {
    echo "$name: $fixed of $batch_files files fixed" >&2
    exit 1
  }
  awk -v files="$batch_files" '{ printf "%.3f %.2f %d\n", ($2 + $3) * 1000 / files, $1, $4 }' \
    "$work/$name.time"
  rm -rf "$dir"
}

# home_for PROGRAM SIZE: a home of its own for that program and ledger, the old ledger of SIZE
# documents in its state folder.
home_for() {
  local who=$1 size=$2
  private_home "$work/home-$who-$size"
  local state=$XDG_STATE_HOME/tagmend
  mkdir -p -m 0700 "$state"
  if [ "$size" -gt 0 ]; then
    cp "$work/ledger-$size.jsonl" "$state/ledger.jsonl"
    chmod 0600 "$state/ledger.jsonl"
  fi
}

make_pdfs "$work/dry" "$dry_files" dry
mkdir -p "$work/fix"
list=" $sizes "
[[ "$list" == *" 0 "* ]] || sizes="0 $sizes"
declare -A result
for size in $sizes; do
  lines=0
  if [ "$size" -gt 0 ]; then
    bash bench/make_old_ledger.sh "$size" "$TAGMEND_API_URL" >"$work/ledger-$size.jsonl"
    lines=$(wc -l <"$work/ledger-$size.jsonl")
  fi
  result[$size,lines]=$lines
  result[$size,jsonl_bytes]=$(stat -c %s "$work/ledger-$size.jsonl" 2>/dev/null || echo 0)
  for who in old new; do
    program=$old
    [ "$who" = new ] && program=$new
    count=$runs
    [ "$who" = old ] && [ "$size" -gt 100000 ] && count=$big_runs
    if [ "$who" = new ] && [ "$size" -gt 0 ]; then
      # An empty ledger again, right before: what it is judged against, under the machine's
      # load of the moment.
      private_home "$work/home-base-$size"
      read -r "result[$size,base,fix_s]" "result[$size,base,fix_kib]" \
        < <(PREPARE="bash $work/fresh.sh $work/fix $PWD/samples/report.pdf" \
          measure "fix-base-$size" "$count" "$program" "$work/fix/new.pdf")
      read -r "result[$size,base,dry_s]" "result[$size,base,dry_kib]" \
        < <(measure "dry-base-$size" "$count" "$program" batch --dry-run "$work/dry")
    fi
    home_for "$who" "$size"
    if [ "$who" = new ]; then
      # The first command imports the old ledger into ledger.db, in one transaction.
      /usr/bin/time -f '%e %M' -o "$work/import.time" "$new" jobs --limit 1 >/dev/null
      read -r "result[$size,import_s]" "result[$size,import_kib]" <"$work/import.time"
      [ ! -e "$XDG_STATE_HOME/tagmend/ledger.jsonl" ] || {
        echo "the ledger of $size documents was not imported" >&2
        exit 1
      }
      result[$size,db_bytes]=$(stat -c %s "$XDG_STATE_HOME/tagmend/ledger.db")
    fi
    # What was just written (the copied ledger, the imported database) goes to the disk
    # before anything is timed: its writeback would slow the runs that read it.
    sync
    read -r "result[$size,$who,fix_s]" "result[$size,$who,fix_kib]" \
      < <(PREPARE="bash $work/fresh.sh $work/fix $PWD/samples/report.pdf" \
        measure "fix-$who-$size" "$count" "$program" "$work/fix/new.pdf")
    read -r "result[$size,$who,dry_s]" "result[$size,$who,dry_kib]" \
      < <(measure "dry-$who-$size" "$count" "$program" batch --dry-run "$work/dry")
    jobs=(jobs --limit 100)
    [ "$who" = old ] && jobs=(jobs)
    read -r "result[$size,$who,jobs_s]" "result[$size,$who,jobs_kib]" \
      < <(measure "jobs-$who-$size" "$count" "$program" "${jobs[@]}")
    read -r "result[$size,$who,cpu_ms]" "result[$size,$who,batch_s]" "result[$size,$who,batch_kib]" \
      < <(batch_cpu "batch-$who-$size" "$program")
  done
  rm -f "$work/ledger-$size.jsonl"
done

# The table: one block per ledger, the JSON Lines version beside the program of today, and
# whether today's meets its target.
echo
echo "median of $runs runs ($big_runs for the JSON Lines version above 100,000 documents); memory: the"
echo "largest peak resident set; each size is judged against the empty ledger timed right before it"
printf '%-32s %21s %21s   %s\n' "" "JSON Lines (before)" "SQLite (now)" target
for key in fix_s fix_kib dry_s dry_kib; do result[0,base,$key]=${result[0,new,$key]}; done
for size in $sizes; do
  echo
  if [ "$size" -eq 0 ]; then
    echo "empty ledger"
  else
    awk -v n="$size" -v l="${result[$size,lines]}" -v jb="${result[$size,jsonl_bytes]}" \
      -v db="${result[$size,db_bytes]}" -v s="${result[$size,import_s]}" \
      -v k="${result[$size,import_kib]}" 'BEGIN {
      printf "ledger of %d documents: ledger.jsonl %d lines, %.1f MiB; ledger.db %.1f MiB, %.0f bytes per document; import %.2f s, %.1f MiB\n",
        n, l, jb / 1048576, db / 1048576, db / n, s, k / 1024 }'
  fi
  row() {  # label, old s, old KiB, new s, new KiB, verdict text
    awk -v n="$1" -v os="$2" -v ok="$3" -v ns="$4" -v nk="$5" -v v="$6" 'BEGIN {
      printf "%-32s %9.3f s %7.1f MiB %9.3f s %7.1f MiB   %s\n", n, os, ok / 1024, ns, nk / 1024, v }'
  }
  within() {  # new s, new KiB, empty s, empty KiB: within 10 ms of the empty ledger's time, 16 MiB
    awk -v s="$1" -v k="$2" -v z="$3" -v zk="$4" 'BEGIN {
      printf "time %s (%+.1f ms on %.3f s; 10 ms), memory %s (%+.1f MiB; 16 MiB)",
        (s - z <= 0.010) ? "ok" : "OVER", (s - z) * 1000, z, (k <= 16384) ? "ok" : "OVER", (k - zk) / 1024 }'
  }
  row "fix of a new file" "${result[$size,old,fix_s]}" "${result[$size,old,fix_kib]}" \
    "${result[$size,new,fix_s]}" "${result[$size,new,fix_kib]}" \
    "$(within "${result[$size,new,fix_s]}" "${result[$size,new,fix_kib]}" "${result[$size,base,fix_s]}" \
      "${result[$size,base,fix_kib]}")"
  row "batch --dry-run ($dry_files files)" "${result[$size,old,dry_s]}" \
    "${result[$size,old,dry_kib]}" "${result[$size,new,dry_s]}" \
    "${result[$size,new,dry_kib]}" \
    "$(within "${result[$size,new,dry_s]}" "${result[$size,new,dry_kib]}" "${result[$size,base,dry_s]}" \
      "${result[$size,base,dry_kib]}")"
  row "jobs (before) / jobs --limit 100" "${result[$size,old,jobs_s]}" \
    "${result[$size,old,jobs_kib]}" "${result[$size,new,jobs_s]}" \
    "${result[$size,new,jobs_kib]}" \
    "$(awk -v s="${result[$size,new,jobs_s]}" 'BEGIN { print (s <= 0.020 ? "ok" : "OVER") " (20 ms)" }')"
  awk -v n="batch of $batch_files, --parallel $parallel" -v oc="${result[$size,old,cpu_ms]}" \
    -v os="${result[$size,old,batch_s]}" -v ok="${result[$size,old,batch_kib]}" \
    -v nc="${result[$size,new,cpu_ms]}" -v ns="${result[$size,new,batch_s]}" \
    -v nk="${result[$size,new,batch_kib]}" 'BEGIN {
    printf "%-32s %6.3f ms/file CPU %6.3f ms/file CPU   %s (0.5 ms)\n", n, oc, nc, (nc <= 0.5 ? "ok" : "OVER")
    printf "%-32s %9.1f s %7.1f MiB %9.1f s %7.1f MiB\n", "  (wall, peak memory)", os, ok / 1024, ns, nk / 1024 }'
done
