# Sourced by the scripts: the one policy for a tool that is not there. The dependency scripts
# install every tool a stage needs, so a missing tool fails the stage (need). A stage is
# skipped (skip_stage) only where the README says it may be: the Windows stage when its
# toolchain or Wine cannot be installed, and a benchmark's optional peer.

# need TOOL HINT: fails at once, saying which tool is missing and how to get it. TOOL is a
# command name or a path to an executable.
need() {
  local tool=$1 hint=$2
  if [[ "$tool" == */* ]]; then
    [ -x "$tool" ] && return 0
  else
    command -v "$tool" >/dev/null 2>&1 && return 0
  fi
  echo "missing $tool ($hint)" >&2
  exit 1
}

# skip_stage WHAT REASON: says in one line that WHAT was skipped and why.
skip_stage() {
  echo "SKIPPED: $1: $2"
}
