#!/usr/bin/env bash
# Makes the Windows Installer package tagmend-VERSION-x64.msi with msitools:
#   packaging/msi/make-msi.sh FOLDER VERSION VENDOR COMMIT OUTPUT
#       FOLDER: tagmend.exe, README.txt and LICENSE.txt, as the Windows zip holds them
#       VENDOR: the manufacturer, as the version resource's CompanyName names it
#       COMMIT: the commit packaged, from which the package code is derived
#   packaging/msi/make-msi.sh codes VERSION COMMIT
#       prints the product code and the package code, one a line
#
# wixl builds the package from tagmend.wxs; msibuild then adds what wixl has no element for:
# the Environment table that puts the install folder at the end of the machine's Path (and
# takes it off again on removal), with its two actions, and the package code in the summary.
# The product code is derived from the upgrade code and the version, the package code from
# those and the commit (name-based UUIDs), and the summary's times and the cabinet's file times
# are those of SOURCE_DATE_EPOCH (wixl reads the clock, which faketime sets): the same inputs
# make the same bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
upgrade_code=$(sed -n 's/.*UpgradeCode="\([0-9A-F-]*\)".*/\1/p' "$here/tagmend.wxs")

# uuid NAME: the name-based (SHA-1) UUID of NAME in the upgrade code's namespace, upper case.
uuid() {
  python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
    "$upgrade_code" "$1"
}

if [ "${1:-}" = codes ] && [ $# -eq 3 ]; then
  uuid "product $2"
  uuid "package $2 $3"
  exit 0
fi
if [ $# -ne 5 ]; then
  echo "usage: make-msi.sh FOLDER VERSION VENDOR COMMIT OUTPUT | make-msi.sh codes VERSION COMMIT" >&2
  exit 2
fi
folder=$1 version=$2 vendor=$3 commit=$4 output=$5
for tool in wixl msibuild faketime python3; do
  command -v "$tool" >/dev/null || { echo "make-msi.sh needs $tool" >&2; exit 1; }
done
epoch=${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH must be set}
product_code=$(uuid "product $version")
package_code=$(uuid "package $version $commit")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files"
for name in tagmend.exe README.txt LICENSE.txt; do
  cp "$folder/$name" "$work/files/$name"
  touch -d "@$epoch" "$work/files/$name"
done
# wixl takes the files' sources relative to its working directory only.
(cd "$work" && TZ=UTC faketime -f "$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" \
  wixl --arch x64 -D Version="$version" -D Manufacturer="$vendor" -D ProductCode="$product_code" \
  -D SourceDir=files -o tagmend.msi "$here/tagmend.wxs") >"$work/wixl.log" 2>&1 ||
  { cat "$work/wixl.log" >&2; exit 1; }
# Name, its value, and the component that owns it: "=-*Path" sets the machine's (*) variable on
# installation (=) and removes what it added on removal (-); "[~];" appends to its value.
msibuild "$work/tagmend.msi" \
  -q 'CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)' \
  -q "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`) VALUES ('Path', '=-*Path', '[~];[INSTALLDIR]', 'Program')" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', '', 3300)" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', '', 5200)" \
  -s "tagmend $version" "$vendor" "x64;1033" "{$package_code}"
cp "$work/tagmend.msi" "$output"
