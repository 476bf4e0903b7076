#!/usr/bin/env bash
# Checks the packages that scripts/package.sh left in dist/ (or the directory given):
# checksums; the Debian package's fields, dependencies and file list, lintian, an
# extraction whose tagmend runs, and its hardening; the Windows zip's one folder, its texts
# (the guide for Windows users as README.txt) and the program's PE header, imports, manifest
# and version resource; the Windows Installer package's tables and files, its installation,
# upgrade and removal under Wine (a prefix of its own), and the winget manifests against it;
# Authenticode signatures: the release's, when it is signed (TAGMEND_SIGN_CA_FILE names the
# authority to verify them against), and always a signature of the program and the installer
# made with a throwaway certificate and a local timestamp authority; the MCP Bundle's files,
# its manifest (the official tool's validation) and its Linux server, started as a host starts
# it and driven against a sandbox of the service (build/tagmend-sandbox, built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
dist=$(realpath "${1:-dist}")
version=$(sed -n 's/^project(tagmend VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$dist/tagmend_${version}_amd64.deb
zip=$dist/tagmend-${version}-windows-x86_64.zip
mcpb=$dist/tagmend-${version}.mcpb
msi=$dist/tagmend-${version}-x64.msi
vendor=$(sed -n 's/^set(TAGMEND_VENDOR "\(.*\)")$/\1/p' CMakeLists.txt)
upgrade_code=$(sed -n 's/.*UpgradeCode="\([0-9A-F-]*\)".*/\1/p' packaging/msi/tagmend.wxs)

work=$(mktemp -d)
. scripts/lib/servers.sh
trap 'stop_servers; rm -rf "$work"' EXIT
# The programs and tools started here (the packaged tagmend, lintian, the bundle tool, the
# host that starts the bundle's server) have a home of their own.
. scripts/lib/home.sh
private_home "$work/home"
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

check "dist/ holds the four packages, SHA256SUMS and the winget manifests" \
  '[ "$(ls "$dist" | sort)" = "$(printf "%s\n" SHA256SUMS "${zip##*/}" "${deb##*/}" "${mcpb##*/}" \
                                "${msi##*/}" winget | sort)" ]'
check "SHA256SUMS matches the four packages" \
  '(cd "$dist" && sha256sum --quiet -c SHA256SUMS) && [ "$(wc -l <"$dist/SHA256SUMS")" = 4 ]'

# --- The Debian package ----------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
fields=$(for name in Package Version Architecture Section; do field "$name"; done | tr '\n' ' ')
check "package name, version, architecture, section" \
  '[ "$fields" = "tagmend $version amd64 utils " ]'
check "a maintainer with an address, and a description" \
  '[[ "$(field Maintainer)" == *" <"*@*">" ]] && [ "$(field Description | wc -l)" -gt 2 ]'
depends=$(field Depends)
echo "     Depends: $depends"
check "libcurl4 or libcurl3-gnutls, which the program loads at run time, is a dependency" \
  '[[ ", $depends," == *", libcurl4 (>= "*") | libcurl3-gnutls (>= "*")"* ]]'
check "libssl3, whose libcrypto the program loads at run time, is a dependency" \
  '[[ ", $depends," == *", libssl3 (>= "*")"* ]]'
check "libsqlite3-0, which keeps the ledger and is loaded at run time, is a dependency" \
  '[[ ", $depends," == *", libsqlite3-0 (>= "*")"* ]]'
check "libcsv3, which writes a report's CSV file and is loaded at run time, is a dependency" \
  '[[ ", $depends," == *", libcsv3 (>= "*")"* ]]'
check "libxml2, which writes a report's HTML page and is loaded at run time, is a dependency" \
  '[[ ", $depends," == *", libxml2 (>= "*")"* ]]'
check "libqpdf29, which reads each PDF locally and is loaded at run time, is a dependency" \
  '[[ ", $depends," == *", libqpdf29 (>= "*")"* ]]'
check "bash-completion, which loads the completion, is recommended" \
  '[ "$(field Recommends)" = bash-completion ]'
check "libpq5, which keeps a team ledger and is loaded only for one, is suggested, not needed" \
  '[ "$(field Suggests)" = "libpq5 (>= 13)" ] && [[ ", $depends," != *"libpq"* ]]'

dpkg-deb -x "$deb" "$work/root"
program=$work/root/usr/bin/tagmend
# Every library the program links comes from a package in Depends (dpkg-shlibdeps): the
# package of the library of the program's architecture, not of another one installed beside
# it (/lib32/libm.so.6 is libc6-i386's).
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
missing=
for soname in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  owner=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | head -n 1 | cut -d: -f1)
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
check "the packaged README is the user's README" \
  'cmp -s "$work/root/usr/share/doc/tagmend/README.md" doc/README.user.md'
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
# Notepad before Windows 10 1903 takes a text without a byte order mark for the system's code
# page, and shows the guide's non-ASCII examples garbled.
check "README.txt begins with a UTF-8 byte order mark" \
  '[ "$(head -c 3 "$win/README.txt" | od -An -tx1 | tr -d " \n")" = efbbbf ]'
check "README.txt is the guide for Windows users, naming this version" \
  'cmp -s <(tail -c +4 "$win/README.txt" | tr -d "\r") <(sed "s/@PROJECT_VERSION@/$version/g" doc/README-windows.txt) &&
   grep -q "tagmend $version for Windows" "$win/README.txt" && ! grep -q "@[A-Z_]*@" "$win/README.txt"'
x86_64-w64-mingw32-objdump -p "$win/tagmend.exe" >"$work/pe"
check "tagmend.exe is a 64-bit console program" \
  'grep -q "^Magic.*PE32+" "$work/pe" && grep -q "^Subsystem.*Windows CUI" "$work/pe"'
. scripts/lib/windows_imports.sh
foreign=$(foreign_dlls "$win/tagmend.exe" | tr '\n' ' ')
check "tagmend.exe imports only system DLLs${foreign:+, not: $foreign}" '[ -z "$foreign" ]'
check "tagmend.exe has ASLR (dynamic base, high-entropy VA) and DEP" \
  '(for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
     grep -qx "[[:space:]]*$flag" "$work/pe" || exit 1
   done)'
# The loader resolves the imports before the program's first line, looking in the program's
# folder first for a DLL that is not on the KnownDLLs list: only KnownDLLs are imported, and the
# other system DLLs are delay-loaded (their names stand in the program's delay-load descriptors,
# which GNU ld does not list in the PE header's directory).
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$work/pe" | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
echo "     tagmend.exe imports at its start: $imports"
check "tagmend.exe imports at its start only DLLs of the KnownDLLs list" \
  '[ -n "$imports" ] && (for dll in $imports; do
     case " advapi32.dll kernel32.dll msvcrt.dll ole32.dll shell32.dll user32.dll ws2_32.dll " in
       *" $dll "*) ;; *) exit 1 ;;
     esac
   done)'
check "... and delay-loads winhttp.dll, bcrypt.dll, iphlpapi.dll and mpr.dll" \
  '(for dll in winhttp.dll bcrypt.dll iphlpapi.dll mpr.dll; do
     strings -a "$win/tagmend.exe" | grep -qx "$dll" || exit 1
   done)'
# The application manifest (resource type 24, name 1): well-formed, long paths, the Windows
# versions from 7 to 11, the caller's rights.
wrestool -x --raw --type=24 --name=1 "$win/tagmend.exe" >"$work/manifest" 2>/dev/null || true
manifest_has() { tr -d '\r\n' <"$work/manifest" | grep -q "$1"; }
check "tagmend.exe embeds its application manifest" \
  '[ -s "$work/manifest" ] && python3 -c "import sys, xml.dom.minidom as m; m.parse(sys.argv[1])" "$work/manifest"'
check "the manifest declares long paths, Windows 10 and 11 alone and asInvoker" \
  'manifest_has "<longPathAware[^>]*>true</longPathAware>" &&
   [ "$(tr -d "\r\n" <"$work/manifest" | grep -o "<supportedOS Id=\"{[^}]*}\"/>")" = \
     "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>" ] &&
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
   version_has "VALUE \"CompanyName\", \"$vendor\"" &&
   version_has "VALUE \"FileDescription\", \"tagmend, "'

# --- The Windows Installer package -------------------------------------------------------
# table NAME: the rows of the table, one a line, its columns separated by tabs.
table() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; }
property() { table "$1" Property | awk -F '\t' -v name="$2" '$1 == name { print $2 }'; }
product_code=$(property "$msi" ProductCode)
# The product code is the version's; the package code a name-based UUID of the version and the
# commit packaged, which the package does not name.
want_product=$(packaging/msi/make-msi.sh codes "$version" - | sed -n 1p)
msiinfo suminfo "$msi" | tr -d '\r' >"$work/suminfo"
check "the installer is the x64 package of tagmend $version by $vendor" \
  'grep -qx "Template: x64;1033" "$work/suminfo" && grep -qx "Subject: tagmend $version" "$work/suminfo" &&
   grep -qx "Author: $vendor" "$work/suminfo" &&
   grep -qx "Revision number (UUID): {[0-9A-F]\{8\}-[0-9A-F]\{4\}-5[0-9A-F]\{3\}-[89AB][0-9A-F]\{3\}-[0-9A-F]\{12\}}" "$work/suminfo" &&
   ! grep -qx "Revision number (UUID): $product_code" "$work/suminfo" &&
   [ "$(property "$msi" ProductName)/$(property "$msi" ProductVersion)/$(property "$msi" Manufacturer)" = \
     "tagmend/$version/$vendor" ]'
check "its product code comes from the version, its upgrade code never changes" \
  '[ "$product_code" = "{$want_product}" ] && [ "$(property "$msi" UpgradeCode)" = "{$upgrade_code}" ]'
check "it installs per machine into %ProgramFiles%\\tagmend, 64-bit components" \
  '[ "$(property "$msi" ALLUSERS)" = 1 ] &&
   table "$msi" Directory | grep -qx "INSTALLDIR	ProgramFiles64Folder	tagmend" &&
   [ "$(table "$msi" Component | cut -f1,3,4 | sort | tr "\t\n" ", ")" = \
     "Program,INSTALLDIR,256 Texts,INSTALLDIR,256 " ]'
check "a newer package replaces an older one in place (MajorUpgrade), an older one is refused" \
  'table "$msi" Upgrade | grep -qx "{$upgrade_code}		$version		1		WIX_UPGRADE_DETECTED" &&
   table "$msi" Upgrade | grep -qx "{$upgrade_code}	$version			2		WIX_DOWNGRADE_DETECTED" &&
   table "$msi" LaunchCondition | grep -q "^NOT WIX_DOWNGRADE_DETECTED	" &&
   (for action in FindRelatedProducts RemoveExistingProducts; do
      table "$msi" InstallExecuteSequence | cut -f1 | grep -qx "$action" || exit 1
    done)'
check "it puts the folder at the end of the machine Path and takes it off again" \
  '[ "$(table "$msi" Environment)" = "Path	=-*Path	[~];[INSTALLDIR]	Program" ] &&
   (for action in WriteEnvironmentStrings RemoveEnvironmentStrings; do
      table "$msi" InstallExecuteSequence | cut -f1 | grep -qx "$action" || exit 1
    done)'
msiextract -C "$work/msi" "$msi" >/dev/null
check "it holds the zip's tagmend.exe, README.txt and LICENSE.txt" \
  '[ "$(cd "$work/msi" && find . -type f | sort | tr "\n" " ")" = \
     "./tagmend/LICENSE.txt ./tagmend/README.txt ./tagmend/tagmend.exe " ] &&
   (for name in tagmend.exe README.txt LICENSE.txt; do
      cmp -s "$work/msi/tagmend/$name" "$win/$name" || exit 1
    done)'

# winget's three manifests, against the package.
winget=$dist/winget
yaml() {
  python3 -c 'import sys, yaml
doc = yaml.safe_load(open(sys.argv[1], encoding="utf-8"))
for key in sys.argv[2:]:
    doc = doc[int(key)] if isinstance(doc, list) else doc[key]
print(doc)' "$winget/Tagmend.Tagmend$1.yaml" "${@:2}"
}
check "the winget manifests: version, installer and default locale of Tagmend.Tagmend $version" \
  '[ "$(ls "$winget" | tr "\n" " ")" = \
     "Tagmend.Tagmend.installer.yaml Tagmend.Tagmend.locale.en-US.yaml Tagmend.Tagmend.yaml " ] &&
   [ "$(yaml "" ManifestType)/$(yaml .installer ManifestType)/$(yaml .locale.en-US ManifestType)" = \
     "version/installer/defaultLocale" ] &&
   [ "$(yaml "" PackageVersion)/$(yaml .installer PackageVersion)/$(yaml .locale.en-US PackageVersion)" = \
     "$version/$version/$version" ] && [ "$(yaml "" DefaultLocale)" = en-US ]'
check "... whose installer is this package: machine scope, its codes, its SHA-256" \
  '[ "$(yaml .installer InstallerType)/$(yaml .installer Scope)" = msi/machine ] &&
   [ "$(yaml .installer ProductCode)" = "$product_code" ] &&
   [ "$(yaml .installer AppsAndFeaturesEntries 0 ProductCode)" = "$product_code" ] &&
   [ "$(yaml .installer AppsAndFeaturesEntries 0 UpgradeCode)" = "{$upgrade_code}" ] &&
   [ "$(yaml .installer AppsAndFeaturesEntries 0 DisplayVersion)" = "$version" ] &&
   [ "$(yaml .installer AppsAndFeaturesEntries 0 Publisher)" = "$vendor" ] &&
   [ "$(yaml .locale.en-US Publisher)" = "$vendor" ] &&
   [ "$(yaml .installer Installers 0 Architecture)" = x64 ] &&
   [ "$(yaml .installer Installers 0 InstallerSha256)" = \
     "$(sha256sum "$msi" | cut -d" " -f1 | tr a-f A-F)" ] &&
   [[ "$(yaml .installer Installers 0 InstallerUrl)" == https://*/"${msi##*/}" ]]'

# Installed, upgraded in place by a newer package and removed, silently, as msiexec /i ... /qn
# and /x do it, in a Wine prefix of its own. The newer package is this one's program under the
# next version. (Wine leaves an empty entry in Path where it took the folder off.)
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i </dev/null >/dev/null 2>&1
newer=${version%.*}.$((${version##*.} + 1))
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) packaging/msi/make-msi.sh "$win" "$newer" "$vendor" \
  newer "$work/newer.msi" >/dev/null
installed() { [ -f "$WINEPREFIX/drive_c/Program Files/tagmend/tagmend.exe" ]; }
machine_path() {
  wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v Path \
    </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/^ *Path *REG_[A-Z_]* *//p'
}
uninstall_entry() {
  wine reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1" /v DisplayVersion \
    </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/^ *DisplayVersion *REG_SZ *//p'
}
folder_entries() { machine_path | tr ';' '\n' | grep -cx 'C:\\Program Files\\tagmend\\' || true; }
wine msiexec /i "$(winepath -w "$msi" 2>/dev/null)" /qn </dev/null >/dev/null 2>&1 || true
check "msiexec /i /qn installs %ProgramFiles%\\tagmend, the machine Path, the Add or remove programs entry" \
  'installed && cmp -s "$WINEPREFIX/drive_c/Program Files/tagmend/tagmend.exe" "$win/tagmend.exe" &&
   [ "$(folder_entries)" = 1 ] && [ "$(uninstall_entry "$product_code")" = "$version" ]'
wine "C:\\Program Files\\tagmend\\tagmend.exe" version </dev/null >"$work/installed-version" 2>/dev/null || true
check "the installed tagmend runs" '[ "$(tr -d "\r" <"$work/installed-version")" = "tagmend $version" ]'
newer_code=$(property "$work/newer.msi" ProductCode)
wine msiexec /i "$(winepath -w "$work/newer.msi" 2>/dev/null)" /qn </dev/null >/dev/null 2>&1 || true
check "a newer package upgrades it in place: one entry, the folder once on the Path" \
  'installed && [ -z "$(uninstall_entry "$product_code")" ] &&
   [ "$(uninstall_entry "$newer_code")" = "$newer" ] && [ "$(folder_entries)" = 1 ]'
wine msiexec /i "$(winepath -w "$msi" 2>/dev/null)" /qn </dev/null >/dev/null 2>&1 || true
check "... and this older package is then refused" \
  '[ "$(uninstall_entry "$newer_code")" = "$newer" ] && [ -z "$(uninstall_entry "$product_code")" ]'
wine msiexec /x "$newer_code" /qn </dev/null >/dev/null 2>&1 || true
check "msiexec /x /qn removes the program, its folder on the Path and its entry" \
  '! installed && [ "$(folder_entries)" = 0 ] && [ -z "$(uninstall_entry "$newer_code")" ]'
wineserver -k </dev/null >/dev/null 2>&1 || true
unset WINEPREFIX

# --- Signatures ----------------------------------------------------------------------------
. scripts/lib/sign.sh
signed() {
  osslsigncode verify -in "$1" >"$work/signature" 2>&1 || true
  grep -q "^Signature Index: 0" "$work/signature"
}
if signed "$win/tagmend.exe"; then
  ca_args=()
  [ -n "${TAGMEND_SIGN_CA_FILE:-}" ] && ca_args=(-CAfile "$TAGMEND_SIGN_CA_FILE")
  check "the release's tagmend.exe and installer carry signatures that verify" \
    'osslsigncode verify "${ca_args[@]}" -in "$win/tagmend.exe" >"$work/verify" 2>&1 &&
     osslsigncode verify "${ca_args[@]}" -in "$msi" >>"$work/verify" 2>&1 ||
     { sed "s/^/     /" "$work/verify"; false; }'
else
  echo "     the release is not signed (no TAGMEND_SIGN_PKCS12 when it was packaged)"
fi
# A throwaway authority, a code-signing certificate it issued (in a PKCS#12 file whose
# password is in a file, as a release gives them) and a timestamp authority: the program and
# the installer signed as packaging signs them, and verified.
certs=$work/signing
mkdir -p "$certs"
(
  cd "$certs"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=tagmend test code-signing authority" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
  for role in code:codeSigning tsa:timeStamping; do
    name=${role%%:*}
    openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" \
      -subj "/O=$vendor/CN=tagmend test $name" >/dev/null 2>&1
    printf 'extendedKeyUsage=critical,%s\nkeyUsage=critical,digitalSignature\n' "${role#*:}" >"$name.cnf"
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$name.pem" \
      -days 2 -extfile "$name.cnf" >/dev/null 2>&1
  done
  printf 'throwaway-%s\n' "$$" >password
  openssl pkcs12 -export -inkey code.key -in code.pem -certfile ca.pem -passout file:password \
    -out code.p12 >/dev/null 2>&1
)
(
  export TAGMEND_SIGN_PKCS12=$certs/code.p12 TAGMEND_SIGN_PASSWORD_FILE=$certs/password
  unset TAGMEND_SIGN_TIMESTAMP_URL
  sign_file "$win/tagmend.exe" "$work/signed.exe" -TSA-certs "$certs/tsa.pem" -TSA-key "$certs/tsa.key"
  sign_file "$msi" "$work/signed.msi" -TSA-certs "$certs/tsa.pem" -TSA-key "$certs/tsa.key"
) >"$work/sign.log" 2>&1 || sed 's/^/     /' "$work/sign.log"
check "a throwaway certificate signs tagmend.exe and the installer, and osslsigncode verifies both" \
  '(for file in "$work/signed.exe" "$work/signed.msi"; do
      osslsigncode verify -CAfile "$certs/ca.pem" -TSA-CAfile "$certs/ca.pem" -in "$file" \
        >"$work/verify" 2>&1 || { sed "s/^/     /" "$work/verify"; exit 1; }
      grep -q "^Signature verification: ok" "$work/verify" &&
        grep -q "^Timestamp Server Signature verification: ok" "$work/verify" || exit 1
    done)'
check "... against that authority alone" \
  '! osslsigncode verify -CAfile /dev/null -in "$work/signed.exe" >/dev/null 2>&1'

# --- The MCP Bundle -----------------------------------------------------------------------
bundle_files=$(unzip -Z "$mcpb" | awk '$1 ~ /^-/ { print $1, $NF }')
expected_bundle="-rw-r--r-- LICENSE
-rw-r--r-- icon.png
-rw-r--r-- manifest.json
-rwxr-xr-x server/tagmend
-rwxr-xr-x server/tagmend.exe"
check "file list and modes of the MCP Bundle" '[ "$bundle_files" = "$expected_bundle" ]'
[ "$bundle_files" = "$expected_bundle" ] || diff <(echo "$expected_bundle") <(echo "$bundle_files") || true
bundle=$work/bundle
unzip -q "$mcpb" -d "$bundle"
tools=$root_dir/build-pkg/mcpb-tool
[ -x "$tools/node_modules/.bin/mcpb" ] || packaging/mcpb/make-bundle.sh install "$work/mcpb-tool"
[ -x "$tools/node_modules/.bin/mcpb" ] || tools=$work/mcpb-tool
check "mcpb validate accepts the manifest" \
  '"$tools/node_modules/.bin/mcpb" validate "$bundle/manifest.json" >"$work/validate" 2>&1 ||
   { sed "s/^/     /" "$work/validate"; false; }'
# manifest EXPRESSION: the JavaScript expression's value for the parsed manifest `m`, as JSON.
manifest() {
  node -e 'const m = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
           console.log(JSON.stringify(eval(process.argv[2])))' "$bundle/manifest.json" "$1"
}
check "manifest: version $version, a binary server started as server/tagmend mcp-serve FOLDERS" \
  '[ "$(manifest "[m.manifest_version, m.version, m.server.type, m.server.entry_point,
                  m.server.mcp_config.command, m.server.mcp_config.args]")" = \
     "[\"0.3\",\"$version\",\"binary\",\"server/tagmend\",\"\${__dirname}/server/tagmend\",[\"mcp-serve\",\"\${user_config.folders}\"]]" ]'
check "manifest: server/tagmend.exe on win32; win32 and linux" \
  '[ "$(manifest "[m.server.mcp_config.platform_overrides, m.compatibility.platforms]")" = \
     "[{\"win32\":{\"command\":\"\${__dirname}/server/tagmend.exe\"}},[\"win32\",\"linux\"]]" ]'
check "manifest: the key is a sensitive, required setting passed as TAGMEND_API_KEY" \
  '[ "$(manifest "[m.user_config.api_key.type, m.user_config.api_key.sensitive,
                  m.user_config.api_key.required, m.server.mcp_config.env.TAGMEND_API_KEY]")" = \
     "[\"string\",true,true,\"\${user_config.api_key}\"]" ]'
check "manifest: an optional address, empty unless set" \
  '[ "$(manifest "[m.user_config.api_url.required, m.user_config.api_url.default,
                  m.server.mcp_config.env.TAGMEND_API_URL]")" = \
     "[false,\"\",\"\${user_config.api_url}\"]" ]'
check "manifest: the credit limit, a number of 0 or more, 10 unless set" \
  '[ "$(manifest "[m.user_config.credit_limit.type, m.user_config.credit_limit.required,
                  m.user_config.credit_limit.default, m.user_config.credit_limit.min,
                  m.server.mcp_config.env.TAGMEND_MCP_CREDIT_LIMIT]")" = \
     "[\"number\",false,10,0,\"\${user_config.credit_limit}\"]" ]'
check "manifest: the folders the tools may use, several directories, none unless set" \
  '[ "$(manifest "[m.user_config.folders.type, m.user_config.folders.multiple,
                  m.user_config.folders.required, m.user_config.folders.default]")" = \
     "[\"directory\",true,false,[]]" ]'
check "manifest: the eight tools, each with a description" \
  '[ "$(manifest "m.tools.filter((t) => t.description).map((t) => t.name)")" = \
     "[\"submit_pdf\",\"get_pdf_job\",\"retry_pdf_job\",\"get_pdf_usage\",\"download_pdf\",\"wait_for_pdf_job\",\"plan_pdf_folder\",\"fix_pdf_folder\"]" ]'
check "the icon is a 512x512 PNG, named in the manifest with its size" \
  'file "$bundle/icon.png" | grep -q "PNG image data, 512 x 512" &&
   [ "$(manifest "[m.icon, m.icons]")" = "[\"icon.png\",[{\"src\":\"icon.png\",\"size\":\"512x512\"}]]" ]'
check "the bundle's tagmend.exe is the Windows zip's" \
  'cmp -s "$bundle/server/tagmend.exe" "$win/tagmend.exe"'
linux=$bundle/server/tagmend
needed=$(readelf -d "$linux" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
echo "     bundle's Linux program needs: $needed"
check "the bundle's Linux program needs only the C and C++ runtimes, libyaml and libcrypto linked in" \
  '[ "$needed" = "libc.so.6 libgcc_s.so.1 libstdc++.so.6 " ]'
newest_glibc=$(objdump -T "$linux" | grep -o 'GLIBC_2\.[0-9]*' | sort -V | tail -n 1)
echo "     bundle's Linux program needs up to $newest_glibc"
check "the bundle's Linux program runs with glibc 2.34" \
  '[ "$(printf "%s\n" "$newest_glibc" GLIBC_2.34 | sort -V | tail -n 1)" = GLIBC_2.34 ]'
check "the bundle's Linux program is stripped" 'file "$linux" | grep -q ", stripped"'

# A session as a host starts it, against a sandbox of the service.
sandbox=${TAGMEND_SANDBOX_BIN:-build/tagmend-sandbox}
if [ ! -x "$sandbox" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j2 --target tagmend-sandbox >/dev/null
fi
key="bundle-check-key-$$"
start_server "$work/sandbox.out" "$sandbox" --port 0 --api-key "$key" --job-ms 0 \
  --keep-alive-s 3600
session() {
  printf '%s\n' \
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' \
    '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_pdf_usage"}}' \
    '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"submit_pdf","arguments":{"url":"https://e.test/a.pdf"}}}' \
    "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"plan_pdf_folder\",\"arguments\":{\"folder\":\"$work/outside\"}}}" |
    node packaging/mcpb/host-launch.mjs "$bundle" linux "api_key=$key" \
      "api_url=$started_url/api/v1" "$@"
}
# answers FILE: one line per response: the tool names with their titles, or a call's isError
# and text.
answers() {
  node -e 'for (const line of require("fs").readFileSync(process.argv[1], "utf8").split("\n")) {
             if (!line) continue;
             const r = JSON.parse(line).result;
             if (r.tools) console.log(r.tools.map((t) => `${t.name}=${t.title}`).join(","));
             else if (r.content) console.log(r.isError, r.content[0].text);
           }' "$1"
}
tools_line="submit_pdf=Submit PDF for remediation,get_pdf_job=Get PDF job"
tools_line+=",retry_pdf_job=Retry PDF job,get_pdf_usage=Get PDF usage,download_pdf=Download PDF"
tools_line+=",wait_for_pdf_job=Wait for PDF job,plan_pdf_folder=Plan a PDF folder"
tools_line+=",fix_pdf_folder=Fix a PDF folder"
limit_line="true the credit limit per session (TAGMEND_MCP_CREDIT_LIMIT, or the bundle's setting)"
limit_line+=" is reached: 0 credits; start a new session or raise the limit"
mkdir -p "$work/outside" "$work/one" "$work/two"
printf '%%PDF-1.7\n' >"$work/outside/a.pdf"
session >"$work/session" 2>"$work/session.err" || true
check "the bundle's server, started as a host does, lists the tools with their titles" \
  '[ "$(answers "$work/session" | sed -n 1p)" = "$tools_line" ] && [ ! -s "$work/session.err" ]'
check "... reads the usage from the service it was given, with the key it was given" \
  '[[ "$(answers "$work/session" | sed -n 2p)" == "false {\"annual_remaining\":100,"* ]]'
session credit_limit=0 >"$work/limited" 2>&1 || true
check "... and its credit limit setting reaches the server" \
  '[ "$(answers "$work/limited" | sed -n 3p)" = "$limit_line" ]'
folders_line="true folder must lie inside one of the folders the tools may use"
folders_line+=" (TAGMEND_MCP_FOLDERS, or the bundle's setting): $work/one, $work/two"
check "... lets the tools use any folder while none is chosen" \
  '[[ "$(answers "$work/session" | sed -n 4p)" == "false {\"actions\":"* ]]'
session "folders=$work/one" "folders=$work/two" >"$work/confined" 2>&1 || true
check "... and the folders chosen reach the server, which refuses a folder outside them" \
  '[ "$(answers "$work/confined" | sed -n 4p)" = "$folders_line" ]'

echo "packages: $passed passed, $failed failed"
[ "$failed" = 0 ]
