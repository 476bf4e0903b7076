#!/usr/bin/env bash
# Writes the winget manifests of a release, the three files that winget's repository takes
# (version, installer, default locale), from the templates beside this script:
#   packaging/winget/make-manifests.sh MSI URL OUTPUT_DIR
#       MSI: the Windows Installer package as published (signed, when the release is)
#       URL: the address the package is published at
# The version, the publisher and the product and upgrade codes are read from the package
# itself (msiinfo), the SHA-256 is that of its bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ne 3 ]; then
  echo "usage: make-manifests.sh MSI URL OUTPUT_DIR" >&2
  exit 2
fi
msi=$1 url=$2 out=$3
property() {
  msiinfo export "$msi" Property | tr -d '\r' | awk -F '\t' -v name="$1" '$1 == name { print $2 }'
}
version=$(property ProductVersion)
vendor=$(property Manufacturer)
product_code=$(property ProductCode | tr -d '{}')
upgrade_code=$(property UpgradeCode | tr -d '{}')
sha256=$(sha256sum "$msi" | cut -d' ' -f1 | tr '[:lower:]' '[:upper:]')
mkdir -p "$out"
for template in "$here"/*.yaml.in; do
  name=$(basename "$template" .in)
  sed -e "s|@VERSION@|$version|g" -e "s|@VENDOR@|$vendor|g" \
    -e "s|@PRODUCT_CODE@|$product_code|g" -e "s|@UPGRADE_CODE@|$upgrade_code|g" \
    -e "s|@INSTALLER_URL@|$url|g" -e "s|@INSTALLER_SHA256@|$sha256|g" "$template" >"$out/$name"
done
