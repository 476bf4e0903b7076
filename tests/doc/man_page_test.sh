#!/usr/bin/env bash
# Keeps the manual page and the bash completion in step with the program's own texts: the
# command words and their operands of `tagmend help`, the flags of `tagmend --help` (and
# --version, which the parser answers itself), and the version; and checks that the page
# renders without warnings.
# Usage: tests/doc/man_page_test.sh TAGMEND_BIN MAN_PAGE COMPLETION
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 TAGMEND_BIN MAN_PAGE COMPLETION" >&2
  exit 2
fi
tagmend=$1
page=$2
completion=$3
failures=0
tmp_err=$(mktemp)
home=$(mktemp -d)
trap 'rm -rf "$tmp_err" "$home"' EXIT
# The program runs with a home of its own.
. "$(dirname "$0")/../../scripts/lib/home.sh"
private_home "$home"

# Compares two lists of lines, whatever their order; reports the difference.
same() {
  local what=$1 expected=$2 actual=$3
  local diff
  if ! diff=$(diff <(sort -u <<<"$expected") <(sort -u <<<"$actual")); then
    echo "FAIL $what (< the program, > the document):"
    sed 's/^/  /' <<<"$diff"
    failures=$((failures + 1))
  else
    echo "ok   $what"
  fi
}

# The lines of one section of the page (between .SH NAME and the next .SH).
section() {
  awk -v name="$1" '/^\.SH / { inside = ($0 == ".SH " name || $0 == ".SH \"" name "\""); next }
                    inside' "$page"
}

# Plain words of a roff line: macro, font escapes, quotes and escaped dashes removed.
plain() {
  sed -e 's/^\.[A-Z]* //' -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/"//g' -e 's/  */ /g' \
    -e 's/^ //' -e 's/ $//'
}

# --- Command words and operands ----------------------------------------------------------
help_text=$("$tagmend" help)
# "tagmend <file.pdf> | submit <file.pdf> | ..." -> "file.pdf", "submit file.pdf", ...
help_forms=$(head -n 1 <<<"$help_text" | sed 's/^tagmend //' | sed 's/ | /\n/g' | tr -d '<>')
# `help` prints this text itself, so it is a command word as well.
help_forms+=$'\nhelp'
# Each .TP entry of COMMANDS: the line after .TP is the command and its operands.
page_forms=$(section COMMANDS | awk 'tp { print; tp = 0 } /^\.TP/ { tp = 1 }' | plain)
same "commands and operands of the manual page match 'tagmend help'" "$help_forms" "$page_forms"

help_words=$(awk '{ print $1 }' <<<"$help_forms" | grep -v '\.pdf$')
synopsis_words=$(section SYNOPSIS | plain | tr ' ' '\n' | grep -xF -f <(echo "$help_words") || true)
same "every command word appears in the synopsis" "$help_words" "$synopsis_words"

# --- Flags ---------------------------------------------------------------------------------
set +e
help_out=$("$tagmend" --help 2>"$tmp_err")
usage_rc=$?
help_err=$(cat "$tmp_err")
short_help=$("$tagmend" --h 2>/dev/null)
dash_help=$("$tagmend" -h 2>/dev/null)
set -e
usage_text=$(sed -n '/^Usage of tagmend:$/,$p' <<<"$help_out")
if [ "$usage_rc" != 0 ] || [ -z "$usage_text" ] || [ -n "$help_err" ] ||
  [ "$short_help" != "$help_out" ] || [ "$dash_help" != "$help_out" ] ||
  [ "$(head -n 1 <<<"$help_out")" != "$(head -n 1 <<<"$help_text")" ]; then
  echo "FAIL 'tagmend --help', '--h' and '-h' write the help and the usage text on standard"
  echo "     output alone, exit status 0"
  failures=$((failures + 1))
fi
# "  -key string" -> "key value"; "  -json" -> "json"
usage_flags=$(sed -n 's/^  -\([a-z-]*\)\( [a-z]*\)\?$/\1\2/p' <<<"$usage_text" |
  sed 's/ [a-z]*$/ value/')
usage_flags+=$'\nhelp\nh\nversion'
# Each .TP entry of OPTIONS: every --NAME on the line, with "value" when an operand follows.
page_flags=$(section OPTIONS | awk 'tp { print; tp = 0 } /^\.TP/ { tp = 1 }' | plain |
  tr ',' '\n' | sed 's/^ *//; s/ *$//' | sed -n 's/^--\([a-z-]*\)\( [a-z]*\)\?$/\1\2/p' |
  sed 's/ [a-z]*$/ value/')
same "flags of the manual page match 'tagmend --help'" "$usage_flags" "$page_flags"

short_flags=$(sed -n 2p <<<"$help_text" | tr ' ' '\n' | sed -n 's/^--//p')
same "flags of 'tagmend help' match 'tagmend --help'" \
  "$(grep -vxE 'help|h|version' <<<"$usage_flags" | cut -d' ' -f1)" "$short_flags"

# --- Bash completion ------------------------------------------------------------------------
completion_words=$(sed -n 's/^ *local commands="\(.*\)"$/\1/p' "$completion" | tr ' ' '\n')
same "command words of the bash completion" "$help_words" "$completion_words"
completion_flags=$(sed -n 's/^ *local flags="\(.*\)"$/\1/p' "$completion" | tr ' ' '\n' |
  sed 's/^--//')
same "flags of the bash completion" "$(grep -vx 'h' <<<"$usage_flags" | cut -d' ' -f1)" \
  "$completion_flags"

# --- Version and rendering ------------------------------------------------------------------
same "version in the page's title line" "$("$tagmend" version)" \
  "$(sed -n 's/^\.TH [^"]*"[^"]*" "\([^"]*\)".*/\1/p' "$page")"

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "FAIL the page renders with warnings:"
  sed 's/^/  /' <<<"$warnings"
  failures=$((failures + 1))
else
  echo "ok   the page renders without warnings at 80 columns"
fi

[ "$failures" = 0 ]
