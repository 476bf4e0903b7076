#!/usr/bin/env bash
# The record of an archive at scale: a tree of 100,000 source PDFs in 100 folders, most fixed
# before (their outputs beside them), some failed, some sent back for review, some never sent,
# with a ledger that knows each job. Times `tagmend report --recursive` in its three forms
# beside the time of listing the same tree with find, and prints the peak resident memory of
# each.
#   bench/report_bench.sh [build-dir]
#   FILES=N sets the number of source PDFs.
# Goal: each form in at most 5 s and 32 MiB at 100,000 files.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
files=${FILES:-100000}
tagmend=$(realpath "$build/tagmend")
. scripts/lib/tools.sh
need "$tagmend" "cmake --build $build --target tagmend"
need /usr/bin/time "scripts/deps.sh installs Debian's time"
need python3 "Debian's python3"

work=$(mktemp -d)
. scripts/lib/home.sh
trap 'rm -rf "$work"' EXIT
private_home "$work/home"
export TAGMEND_API_KEY=bench-key
export TAGMEND_API_URL=http://127.0.0.1:9/api/v1
tree=$work/tree
state=${XDG_STATE_HOME:-$HOME/.local/state}/tagmend

echo "preparing $files files and a ledger that knows them"
# The ledger is written as an older version's JSON Lines, which the first run imports.
mkdir -p "$state"
python3 - "$tree" "$files" "$TAGMEND_API_URL" "$state/ledger.jsonl" <<'EOF'
import hashlib, json, os, sys
tree, files, base, ledger = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
with open(ledger, "w") as out:
    for i in range(files):
        folder = os.path.join(tree, "folder-%03d" % (i % 100), "year-%d" % (2000 + i % 20))
        os.makedirs(folder, exist_ok=True)
        name = os.path.join(folder, "document %06d.pdf" % i)
        content = b"%%PDF-1.4\n%% document %d\n%%%%EOF\n" % i
        with open(name, "wb") as f:
            f.write(content)
        kind = i % 100
        if kind >= 98:
            continue  # never sent
        status = "failed" if kind >= 93 else "needs_human_review" if kind >= 90 else "completed"
        entry = {"time": "2026-11-01T10:00:00Z", "base_url": base, "job_id": "job_%016x" % i,
                 "input": name, "size": len(content),
                 "sha256": hashlib.sha256(content).hexdigest()}
        out.write(json.dumps(dict(entry, event="submitted")) + "\n")
        out.write(json.dumps(dict(entry, event="status", status=status)) + "\n")
        if status != "failed":
            suffix = "_fixed.pdf" if status == "completed" else "_needs-review.pdf"
            output = name[:-4] + suffix
            with open(output, "wb") as f:
                f.write(content + b"% remediated\n")
            out.write(json.dumps(dict(entry, event="output", output=output)) + "\n")
EOF
"$tagmend" jobs --limit 1 >/dev/null
sync

# run NAME COMMAND...: the command's wall time and peak resident set, its output discarded.
printf '%-34s %9s %12s\n' run seconds "peak RSS"
run() {
  local name=$1
  shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    echo "$name failed: $(head -c 300 "$work/err")" >&2
    exit 1
  }
  read -r seconds kib <"$work/time"
  printf '%-34s %9s %9.1f MiB\n' "$name" "$seconds" "$(echo "$kib / 1024" | bc -l)"
}
# The caches hold the tree for every run alike.
find "$tree" -name '*.pdf' >/dev/null
run "find (listing the tree)" find "$tree" -name '*.pdf'
run "tagmend report (JSON)" "$tagmend" report --recursive "$tree"
run "tagmend report --format csv" "$tagmend" report --recursive --format csv "$tree"
run "tagmend report --format html" "$tagmend" report --recursive --format html "$tree"
