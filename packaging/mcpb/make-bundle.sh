#!/usr/bin/env bash
# Makes the MCP Bundle tagmend-VERSION.mcpb, which hosts such as Claude Desktop install in
# one step, keeping the API key in the system's credential store:
#   packaging/mcpb/make-bundle.sh TOOL_DIR LINUX_PROGRAM WINDOWS_PROGRAM VERSION OUTPUT
#       TOOL_DIR: where `make-bundle.sh install TOOL_DIR` put the pinned bundle tool
#       LINUX_PROGRAM: tagmend built with TAGMEND_STATIC_YAML and TAGMEND_STATIC_CRYPTO
#       (stripped here)
#       WINDOWS_PROGRAM: the stripped tagmend.exe
#   packaging/mcpb/make-bundle.sh install TOOL_DIR
#       installs the bundle tool and the zip library from package-lock.json
#
# The manifest is validated by the official tool (`mcpb validate`). Its own `mcpb pack` stamps
# every member with the current time, so the bundle is packed by pack.mjs instead, with the
# same zip library and settings and the time SOURCE_DATE_EPOCH gives; `mcpb unpack` then reads
# the result back, and the manifest it unpacked is validated once more.
#
# The optional settings default to the empty text: a host leaves a placeholder whose setting
# has no value as it stands, and the program takes an empty value as unset.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = install ] && [ $# -eq 2 ]; then
  tools=$2
  mkdir -p "$tools"
  cp "$here/package.json" "$here/package-lock.json" "$tools/"
  if [ ! -d "$tools/node_modules" ] || [ "$tools/package-lock.json" -nt "$tools/node_modules" ]; then
    # npm's cache and logs go beside the tool, not to the caller's home.
    (cd "$tools" && npm_config_cache="$tools/npm-cache" npm ci --prefer-offline --no-audit \
      --no-fund >/dev/null)
    touch "$tools/node_modules"
  fi
  exit 0
fi
if [ $# -ne 5 ]; then
  echo "usage: $0 TOOL_DIR LINUX_PROGRAM WINDOWS_PROGRAM VERSION OUTPUT | $0 install TOOL_DIR" >&2
  exit 2
fi
tools=$(realpath "$1")
linux=$2
windows=$3
version=$4
output=$(realpath -m "$5")
: "${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH must be set}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
mkdir -p "$stage/server"
strip --strip-all -o "$stage/server/tagmend" "$linux"
cp "$windows" "$stage/server/tagmend.exe"
chmod 755 "$stage/server/tagmend" "$stage/server/tagmend.exe"
sed "s/@VERSION@/$version/g" "$here/manifest.json.in" >"$stage/manifest.json"
node "$here/icon.mjs" "$stage/icon.png"
cp "$here/../../LICENSE" "$stage/LICENSE"
chmod 644 "$stage/manifest.json" "$stage/icon.png" "$stage/LICENSE"

mcpb=$tools/node_modules/.bin/mcpb
# validate DIR: the official tool's verdict on DIR/manifest.json, its report shown on failure.
validate() {
  local report
  report=$("$mcpb" validate "$1/manifest.json" 2>&1) || { echo "$report" >&2; return 1; }
}
validate "$stage"
rm -f "$output"
node "$here/pack.mjs" "$tools" "$stage" "$output"
"$mcpb" unpack "$output" "$work/unpacked" >/dev/null
validate "$work/unpacked"
diff -r "$stage" "$work/unpacked" >&2
