#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; only what is missing.
set -euo pipefail
. "$(dirname "$0")/lib/apt.sh"

packages=(
  build-essential cmake pkg-config
  nlohmann-json3-dev libyaml-dev libcurl4-openssl-dev
  # SQLite, which keeps the ledger (its header; the library is loaded at run time), and qpdf,
  # which reads a PDF before it is uploaded.
  libsqlite3-dev libqpdf-dev
  # libcsv and libxml2, which write a report's CSV file and HTML page (their headers; the
  # libraries are loaded at run time).
  libcsv-dev libxml2-dev
  # libpq, PostgreSQL's client library, which keeps a team ledger (its header; the library is
  # loaded at run time), and the server the tests of the team ledger start in a folder of
  # their own (Debian's postgresql; its own cluster is never touched).
  libpq-dev libpq5 postgresql
  # The GnuTLS build of libcurl, which the program loads when the OpenSSL one is missing.
  libcurl3-gnutls
  libgtest-dev googletest
  # The HTML5 parser that reads a report's page back in the tests.
  python3-html5lib
  libcpp-httplib-dev libssl-dev zlib1g-dev openssl
  clang libfuzzer-14-dev time
  # Times the benchmarks' short runs (bench/startup_bench.sh, bench/mcp_bench.sh).
  hyperfine
  # qpdf's own program, the peer of the local check's benchmark (bench/check_bench.sh).
  qpdf
  dpkg-dev file lintian devscripts man-db groff-base unzip
  # wrestool reads the manifest and version resource of the Windows program in its package.
  icoutils
  # The Windows Installer package: wixl builds it, msitools reads it back, faketime gives
  # wixl the commit's time; osslsigncode signs and verifies the program and the package;
  # python3 reads the winget manifests (YAML) and the program's manifest (XML).
  wixl msitools faketime osslsigncode python3 python3-yaml
  # The real HTTP proxy of the proxy checks (the program only, without the system service),
  # and curl, which reads the sandbox's records there and is the peer of the benchmarks.
  tinyproxy-bin curl
  # The proxy that wants a sign-in (Basic or NTLM, through its fake helpers) of the proxy
  # sign-in checks.
  squid
)
# Node.js runs the interoperability check with the official MCP client; a machine that
# already has node and npm (from any source) keeps them.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

install_missing "${packages[@]}"
