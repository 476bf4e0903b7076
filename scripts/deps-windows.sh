#!/usr/bin/env bash
# Installs what the Windows cross build and its test run need, only what is missing:
# Debian's mingw-w64 (posix threads), Wine, zlib for Windows, the source tools that fetch
# the Debian source packages of libyaml, libjpeg-turbo, qpdf, SQLite, libcsv and libxml2, the
# build machine's compiler, make and tclsh, which generate SQLite's one-file source, and
# libpq's header (libpq-dev), the declarations of the libpq.dll the program loads from the
# Path. Exits 1 when something cannot be installed.
set -euo pipefail
. "$(dirname "$0")/lib/apt.sh"

packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
  wine wine64 libgnutls30
  dpkg-dev xz-utils openssl curl
  gcc make tcl
  libpq-dev
)

install_missing "${packages[@]}"

# `apt-get source` needs source entries; they mirror the machine's own package entries.
if ! grep -rqs '^\(Types:.*deb-src\|deb-src \)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "no deb-src entry for apt-get source (run as root to add one)" >&2
    exit 1
  fi
  src=/etc/apt/sources.list.d/tagmend-deb-src
  found=
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    case "$f" in "$src.sources") continue ;; esac
    if grep -q '^Types:.*\bdeb\b' "$f"; then
      sed -n -e 's/^Types:.*$/Types: deb-src/' -e p "$f" >>"$src.sources.new"
      echo >>"$src.sources.new"
      found=1
    fi
  done
  if [ -z "$found" ] && [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >"$src.list"
    [ -s "$src.list" ] && found=1
  fi
  [ -f "$src.sources.new" ] && mv "$src.sources.new" "$src.sources"
  if [ -z "$found" ]; then
    echo "no Debian package entry to mirror as deb-src" >&2
    exit 1
  fi
  apt-get update -qq
fi
