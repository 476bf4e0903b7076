# Sourced by the scripts that run the program, its tests and the tools they need: a home of
# their own for what they start, and a check that the caller's home was left as it was.

# private_home DIR: makes DIR and points, for this shell and all it starts, the variables
# through which the program and the tools find a user's files at folders below it: HOME,
# XDG_STATE_HOME (where the program keeps its ledger), XDG_CONFIG_HOME, XDG_CACHE_HOME and
# XDG_DATA_HOME. (Windows programs under Wine take their profile folders from the Wine prefix,
# which scripts/test-windows.sh keeps in the build folder.)
private_home() {
  local dir=$1
  mkdir -p "$dir/.local/state" "$dir/.config" "$dir/.cache" "$dir/.local/share"
  export HOME=$dir XDG_STATE_HOME=$dir/.local/state XDG_CONFIG_HOME=$dir/.config \
    XDG_CACHE_HOME=$dir/.cache XDG_DATA_HOME=$dir/.local/share
}

# home_listing HOME [SKIP...]: every file, link and folder below HOME with its type, size and
# modification time, one a line, sorted; each SKIP, a folder inside HOME, is left out with all
# it holds. Nothing when HOME is no folder.
home_listing() {
  local home=$1 skip prune=()
  shift
  [ -d "$home" ] || return 0
  for skip in "$@"; do
    if [[ "$skip" == "$home/"* ]]; then prune+=(-path "$skip" -prune -o); fi
  done
  find "$home" -mindepth 1 \( "${prune[@]}" -printf '%P\t%y\t%s\t%T@\n' \) 2>/dev/null |
    LC_ALL=C sort
}

# home_unchanged WHO HOME BEFORE AFTER: succeeds when the two listings of HOME are equal;
# otherwise says on one line, after WHO, which paths were made, changed or removed (the first
# 20, in order) and fails.
home_unchanged() {
  local who=$1 home=$2 before=$3 after=$4 changes
  changes=$(LC_ALL=C diff "$before" "$after" | awk -F'\t' '
    /^< / { old[substr($1, 3)] = 1 }
    /^> / { new[substr($1, 3)] = 1 }
    END {
      for (p in new) print p "\t" (p in old ? "changed" : "made")
      for (p in old) if (!(p in new)) print p "\tremoved"
    }' | LC_ALL=C sort | head -n 20 | awk -F'\t' '{ print $2 " " $1 }' | paste -sd ',' - |
    sed 's/,/, /g') || true  # diff fails when the listings differ
  [ -z "$changes" ] && return 0
  echo "$who: the run wrote into the caller's home ($home): $changes" >&2
  return 1
}
