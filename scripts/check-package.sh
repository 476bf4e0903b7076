#!/usr/bin/env bash
# Checks the packages that scripts/package.sh left in dist/ (or the directory given):
# checksums; the Debian package's fields, dependencies and file list, lintian, an
# extraction whose tagmend runs, and its hardening; the Windows zip's one folder, its texts
# (the guide for Windows users as README.txt) and the program's PE header, manifest and
# version resource.
set -euo pipefail
cd "$(dirname "$0")/.."
dist=$(realpath "${1:-dist}")
version=$(sed -n 's/^project(tagmend VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$dist/tagmend_${version}_amd64.deb
zip=$dist/tagmend-${version}-windows-x86_64.zip

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
# check NAME CONDITION: evaluates the condition text in this shell.
check() {
  if eval "$2"; then
    passed=$((passed + 1))
    echo "ok   $1"
  else
    failed=$((failed + 1))
    echo "FAIL $1"
  fi
}

check "dist/ holds the two packages and SHA256SUMS" \
  '[ "$(ls "$dist" | sort)" = "$(printf "%s\n" SHA256SUMS "${zip##*/}" "${deb##*/}" | sort)" ]'
check "SHA256SUMS matches both packages" \
  '(cd "$dist" && sha256sum --quiet -c SHA256SUMS) && [ "$(wc -l <"$dist/SHA256SUMS")" = 2 ]'

# --- The Debian package ----------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
fields=$(for name in Package Version Architecture Section; do field "$name"; done | tr '\n' ' ')
check "package name, version, architecture, section" \
  '[ "$fields" = "tagmend $version amd64 utils " ]'
check "a maintainer with an address, and a description" \
  '[[ "$(field Maintainer)" == *" <"*@*">" ]] && [ "$(field Description | wc -l)" -gt 2 ]'
depends=$(field Depends)
echo "     Depends: $depends"
check "libcurl4, which the program loads at run time, is a dependency" \
  '[[ ", $depends," == *", libcurl4 (>= "*")"* ]]'

dpkg-deb -x "$deb" "$work/root"
program=$work/root/usr/bin/tagmend
# Every library the program links comes from a package in Depends (dpkg-shlibdeps).
missing=
for soname in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  owner=$(dpkg -S "*/$soname" 2>/dev/null | head -n 1 | cut -d: -f1)
  [[ " ${depends//,/ } " == *" ${owner:-?} "* ]] || missing+=" $soname(${owner:-no package})"
done
check "every linked library's package is in Depends${missing:+, not:$missing}" '[ -z "$missing" ]'

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }')
expected="-rwxr-xr-x root/root ./usr/bin/tagmend
-rw-r--r-- root/root ./usr/share/bash-completion/completions/tagmend
-rw-r--r-- root/root ./usr/share/doc/tagmend/README.md
-rw-r--r-- root/root ./usr/share/doc/tagmend/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tagmend/copyright
-rw-r--r-- root/root ./usr/share/man/man1/tagmend.1.gz"
check "file list, owners and modes of the Debian package" '[ "$files" = "$expected" ]'
[ "$files" = "$expected" ] || diff <(echo "$expected") <(echo "$files") || true
dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ { print $1, $2 }' | sort -u)
check "directories of the Debian package are root's, mode 755" \
  '[ "$dirs" = "drwxr-xr-x root/root" ]'
check "the extracted tagmend runs: version" '[ "$("$program" version)" = "tagmend $version" ] &&
  [ "$("$program" --json version | tr -d " \n")" = "{\"version\":\"$version\"}" ]'
check "the copyright file names the Apache License 2.0" \
  'grep -qx "License: Apache-2.0" "$work/root/usr/share/doc/tagmend/copyright" &&
   grep -q "/usr/share/common-licenses/Apache-2.0" "$work/root/usr/share/doc/tagmend/copyright"'
page=$work/root/usr/share/man/man1/tagmend.1.gz
check "the packaged manual page renders without warnings" \
  '[ -z "$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" ]'
completion=$work/root/usr/share/bash-completion/completions/tagmend
check "the packaged bash completion loads" \
  'bash -c "source \"\$1\" && complete -p tagmend" - "$completion" >/dev/null'

# lintian runs as root in CI; its note about that goes to standard error.
lintian_rc=0
lintian --fail-on error --display-level ">=warning" "$deb" >"$work/lintian" 2>/dev/null ||
  lintian_rc=$?
sed 's/^/     lintian: /' "$work/lintian"
warnings=$(grep -c '^W:' "$work/lintian" || true)
check "lintian: no errors ($warnings warnings)" '[ "$lintian_rc" = 0 ]'
# Debian 12's dpkg-buildflags has no control-flow protection or stack-clash flags.
hardening_rc=0
hardening-check --nocfprotection "$program" >"$work/hardening" 2>&1 || hardening_rc=$?
sed -n 's/^ /     /p' "$work/hardening"
check "hardening-check: PIE, stack protector, fortify, RELRO, BIND_NOW" '[ "$hardening_rc" = 0 ]'

# --- The Windows zip ---------------------------------------------------------------------
folder=tagmend-${version}-windows-x86_64
check "the Windows zip unpacks into the one folder $folder" \
  '[ "$(unzip -Z1 "$zip" | grep -v "/$" | sort | tr "\n" " ")" = \
     "$folder/LICENSE.txt $folder/README.txt $folder/tagmend.exe " ] &&
   [ -z "$(unzip -Z1 "$zip" | grep -v "^$folder/")" ]'
unzip -q "$zip" -d "$work/zip"
win=$work/zip/$folder
# Every line ends in CR LF: no LF without a CR before it.
crlf() { [ -s "$1" ] && ! grep -q $'[^\r]$' "$1" && ! grep -q '^$' "$1"; }
check "README.txt and LICENSE.txt have CRLF line ends" \
  'crlf "$win/README.txt" && crlf "$win/LICENSE.txt" &&
   cmp -s <(tr -d "\r" <"$win/LICENSE.txt") LICENSE'
check "README.txt is the guide for Windows users, naming this version" \
  'cmp -s <(tr -d "\r" <"$win/README.txt") <(sed "s/@PROJECT_VERSION@/$version/g" doc/README-windows.txt) &&
   grep -q "tagmend $version for Windows" "$win/README.txt" && ! grep -q "@[A-Z_]*@" "$win/README.txt"'
x86_64-w64-mingw32-objdump -p "$win/tagmend.exe" >"$work/pe"
check "tagmend.exe is a 64-bit console program" \
  'grep -q "^Magic.*PE32+" "$work/pe" && grep -q "^Subsystem.*Windows CUI" "$work/pe"'
check "tagmend.exe has ASLR (dynamic base, high-entropy VA) and DEP" \
  '(for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
     grep -qx "[[:space:]]*$flag" "$work/pe" || exit 1
   done)'
# The application manifest (resource type 24, name 1): well-formed, long paths, the Windows
# versions from 7 to 11, the caller's rights.
wrestool -x --raw --type=24 --name=1 "$win/tagmend.exe" >"$work/manifest" 2>/dev/null || true
manifest_has() { tr -d '\r\n' <"$work/manifest" | grep -q "$1"; }
check "tagmend.exe embeds its application manifest" \
  '[ -s "$work/manifest" ] && python3 -c "import sys, xml.dom.minidom as m; m.parse(sys.argv[1])" "$work/manifest"'
check "the manifest declares long paths, Windows 7 to 11 and asInvoker" \
  'manifest_has "<longPathAware[^>]*>true</longPathAware>" &&
   (for os in 35138b9a-5d96-4fbd-8e2d-a2440225f93a 4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 \
              1f676c76-80e1-4239-95bb-83d0f6d0da78 8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
      manifest_has "<supportedOS Id=\"{$os}\"/>" || exit 1
    done) &&
   manifest_has "requestedExecutionLevel level=\"asInvoker\"" &&
   manifest_has "name=\"tagmend\" version=\"$version.0\""'
# The version resource (type 16), as the resource compiler writes it back as text.
x86_64-w64-mingw32-windres -i "$win/tagmend.exe" -O rc 2>/dev/null |
  sed -n '/VERSIONINFO/,/^END/p' >"$work/version.rc" || true
numeric="${version//./, }, 0"
version_has() { grep -q "$1" "$work/version.rc"; }
check "the version resource names tagmend $version" \
  'version_has "FILEVERSION $numeric" && version_has "PRODUCTVERSION $numeric" &&
   version_has "VALUE \"ProductName\", \"tagmend\"" &&
   version_has "VALUE \"FileVersion\", \"$version\"" &&
   version_has "VALUE \"ProductVersion\", \"$version\"" &&
   version_has "VALUE \"OriginalFilename\", \"tagmend.exe\"" &&
   version_has "VALUE \"FileDescription\", \"tagmend, "'

echo "packages: $passed passed, $failed failed"
[ "$failed" = 0 ]
