#!/usr/bin/env bash
# Time and peak resident memory of the local check, `tagmend check`, of a one-page PDF and of
# a PDF of 2,000 pages and about 24 MiB (each page a line of text and an image of 12 KB), beside
# qpdf's own program reading the same file (`qpdf --show-npages`, which opens it and walks its
# page tree). The PDFs are made with qpdf by tagmend-make-pdf.
#
#   bench/check_bench.sh [BUILD_DIR]   (default: build; RUNS=N for the small file's runs,
#                                      default 300; LARGE_RUNS=N for the large one's, default 20)
#
# Targets: the small file's whole run at most 5 ms (its fastest run: the program's start, the
# loading of libqpdf and the reading); the large file's peak at most 25 MiB above the file's
# own size (the file is read whole, then qpdf's objects; no walk grows without bound).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-300}
large_runs=${LARGE_RUNS:-20}
tagmend=$(realpath "$build/tagmend")
maker=$(realpath "$build/tagmend-make-pdf")
. scripts/lib/tools.sh
need "$tagmend" "cmake --build $build --target tagmend"
need "$maker" "cmake --build $build --target tagmend-make-pdf"
need hyperfine "scripts/deps.sh installs Debian's hyperfine"
need qpdf "scripts/deps.sh installs Debian's qpdf"
need /usr/bin/time "scripts/deps.sh installs Debian's time"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. scripts/lib/home.sh
private_home "$work/home"
"$maker" "$work/small.pdf"
"$maker" --pages 2000 --image-bytes 12000 "$work/large.pdf"
large_bytes=$(stat -c %s "$work/large.pdf")

# hyperfine's columns: command, mean, stddev, median, user, system, min, max (seconds).
time_of() {
  local file=$1 n=$2
  hyperfine -N --style none --warmup 5 --runs "$n" --export-csv "$work/t.csv" \
    "$tagmend check $file" "qpdf --show-npages $file" >/dev/null 2>&1
}
peak_kib() { /usr/bin/time -f '%M' -o "$work/kib" "$@" >/dev/null && tail -n 1 "$work/kib"; }

status=0
report() {
  local name=$1 file=$2
  awk -F, -v name="$name" -v tk="$(peak_kib "$tagmend" check "$file")" \
    -v qk="$(peak_kib qpdf --show-npages "$file")" '
    NR > 1 { min[NR] = $7; median[NR] = $4 }
    END {
      printf "%-22s fastest %7.2f ms   median %7.2f ms   %6.1f MiB\n", "tagmend check " name,
        min[2] * 1000, median[2] * 1000, tk / 1024
      printf "%-22s fastest %7.2f ms   median %7.2f ms   %6.1f MiB\n", "qpdf --show-npages",
        min[3] * 1000, median[3] * 1000, qk / 1024
    }' "$work/t.csv"
}

echo "== a one-page PDF ($(stat -c %s "$work/small.pdf") bytes), $runs runs each"
time_of "$work/small.pdf" "$runs"
report small "$work/small.pdf"
fastest=$(awk -F, 'NR == 2 { print $7 * 1000 }' "$work/t.csv")
awk -v f="$fastest" 'BEGIN { ok = f <= 5; printf "tagmend check of a small PDF: %.2f ms   %s (target 5 ms)\n", f, ok ? "ok" : "OVER"; exit !ok }' ||
  status=1

echo
echo "== a PDF of 2,000 pages, $((large_bytes / 1024 / 1024)) MiB ($large_bytes bytes), $large_runs runs each"
time_of "$work/large.pdf" "$large_runs"
report large "$work/large.pdf"
peak=$(peak_kib "$tagmend" check "$work/large.pdf")
awk -v p="$peak" -v b="$large_bytes" 'BEGIN {
  above = p / 1024 - b / 1048576; ok = above <= 25
  printf "tagmend check of a large PDF: %.1f MiB above the file'"'"'s size   %s (target 25 MiB)\n", above, ok ? "ok" : "OVER"
  exit !ok }' || status=1
exit "$status"
