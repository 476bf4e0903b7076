#!/usr/bin/env bash
# Writes on standard output a ledger of JSON Lines as tagmend kept it before ledger.db
# (ledger.jsonl): DOCUMENTS documents of an archive, each sent to BASE_URL once and finished,
# in three lines as that version wrote them: "submitted" (status "queued"), "status"
# ("completed") and "output" (the _fixed.pdf written). Each document has a content of its
# own (a distinct SHA-256 and a size), a path in a tree of folders of 100 files, and a time
# in the last DOCUMENTS seconds, one second apart: all within the 90 days that version keeps a
# finished job, so that it reads every line and drops none.
#   bench/make_old_ledger.sh DOCUMENTS BASE_URL >ledger.jsonl
set -euo pipefail
documents=${1:?documents}
base_url=${2:?base URL}
now=$(date -u +%s)
exec awk -v n="$documents" -v url="$base_url" -v now="$now" '
# The UTC time of a Unix time, as the ledger writes it ("2026-01-31T12:00:00Z").
function utc(t,   days, secs, z, era, doe, yoe, y, doy, mp, d, m) {
  days = int(t / 86400); secs = t - days * 86400
  z = days + 719468; era = int(z / 146097); doe = z - era * 146097
  yoe = int((doe - int(doe / 1460) + int(doe / 36524) - int(doe / 146096)) / 365)
  y = yoe + era * 400; doy = doe - (365 * yoe + int(yoe / 4) - int(yoe / 100))
  mp = int((5 * doy + 2) / 153); d = doy - int((153 * mp + 2) / 5) + 1
  m = mp < 10 ? mp + 3 : mp - 9
  if (m <= 2) y++
  return sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", y, m, d, int(secs / 3600),
                 int(secs % 3600 / 60), secs % 60)
}
# Eight words of a fixed mix of the number, the last the number itself: distinct for every
# document, and spread like digests over the index.
function digest(i,   s, k, w) {
  s = ""
  w = i
  for (k = 1; k <= 7; k++) {
    w = (w * 69069 + 12345 * k) % 4294967296
    s = s sprintf("%08x", w)
  }
  return s sprintf("%08x", i)
}
BEGIN {
  for (i = 1; i <= n; i++) {
    t = utc(now - n + i - 1)
    job = sprintf("job_%016x", i * 7919)
    dir = sprintf("/srv/archive/folder-%05d", int((i - 1) / 100))
    input = sprintf("%s/doc-%07d.pdf", dir, i)
    head = sprintf("{\"time\":\"%s\",\"base_url\":\"%s\",\"job_id\":\"%s\",\"input\":\"%s\",\"size\":%d,\"sha256\":\"%s\",", \
                   t, url, job, input, 20000 + (i * 37) % 500000, digest(i))
    printf "%s\"event\":\"submitted\",\"status\":\"queued\"}\n", head
    printf "%s\"event\":\"status\",\"status\":\"completed\"}\n", head
    printf "%s\"event\":\"output\",\"status\":\"completed\",\"output\":\"%s/doc-%07d_fixed.pdf\"}\n", \
           head, dir, i
  }
}'
