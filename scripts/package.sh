#!/usr/bin/env bash
# Builds the packages of the checked-out commit into dist/: the Debian package
# tagmend_VERSION_amd64.deb (cpack -G DEB, with Debian's hardening flags), the Windows zip
# tagmend-VERSION-windows-x86_64.zip (cpack -G ZIP of the mingw-w64 cross build), the Windows
# Installer package tagmend-VERSION-x64.msi (msitools; packaging/msi/make-msi.sh), the MCP
# Bundle tagmend-VERSION.mcpb (both programs and a manifest; packaging/mcpb/make-bundle.sh),
# their SHA256SUMS, and the winget manifests of the installer in dist/winget/
# (packaging/winget/make-manifests.sh). Installs what is missing first (as root).
#
# Everything is built twice, each time from a fresh export of the commit at its own path
# (build-pkg/one, build-pkg/two), with SOURCE_DATE_EPOCH from the commit's date and the
# build paths mapped away; the two sets of packages must be equal byte for byte. Only the
# third-party libraries for Windows (build-win/deps) and the pinned bundle tool
# (build-pkg/mcpb-tool) are shared by the builds, never the program's own objects.
# Uncommitted changes are not packaged.
#
# With a code-signing certificate (TAGMEND_SIGN_PKCS12 and the settings of scripts/lib/sign.sh),
# the first build's tagmend.exe is then signed, the zip, the installer and the bundle are made
# again with it, and the installer is signed too; the two builds compared are the unsigned
# ones (a timestamp differs at every signing). TAGMEND_RELEASE_URL is the address the packages
# are published at, for the winget manifests (https://downloads.tagmend.io/tagmend/VERSION
# unless set).
# Check the result with scripts/check-package.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build-pkg
dist=$root/dist
jobs=${TAGMEND_JOBS:-2}

scripts/deps.sh >/dev/null

commit=$(git rev-parse HEAD)
version=$(sed -n 's/^project(tagmend VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
vendor=$(sed -n 's/^set(TAGMEND_VENDOR "\(.*\)")$/\1/p' CMakeLists.txt)
release_url=${TAGMEND_RELEASE_URL:-https://downloads.tagmend.io/tagmend/$version}
. scripts/lib/sign.sh
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
# Zip members carry local times; the same zone on every machine gives the same bytes.
export TZ=UTC
umask 022
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are not packaged; packaging commit $commit"
fi

rm -rf "$work"
mkdir -p "$work"
# The official bundle tool, from its lock file.
mcpb_tool=$work/mcpb-tool
packaging/mcpb/make-bundle.sh install "$mcpb_tool"

# The third-party libraries for Windows: the checkout's own when it has them, else those the
# first build makes.
deps_seed=$root/build-win/deps

# build NAME: exports the commit to build-pkg/NAME and builds both packages there, into
# build-pkg/NAME/packages.
build() {
  local tree=$work/$1
  mkdir -p "$tree/packages"
  git archive --format=tar "$commit" | tar -x -C "$tree"
  echo "building the packages in build-pkg/$1"
  (
    cd "$tree"
    # Debian's flags, with every hardening feature; their -ffile-prefix-map is the export.
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAGMEND_WERROR=ON \
      -DTAGMEND_TESTS=OFF -DTAGMEND_SANDBOX=OFF \
      -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
      -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >build-deb.log
    cmake --build build-deb -j"$jobs" >>build-deb.log || { tail -n 50 build-deb.log; exit 1; }
    (cd build-deb && cpack -G DEB >>../build-deb.log 2>&1) || { tail -n 50 build-deb.log; exit 1; }
    cp build-deb/tagmend_*.deb packages/

    if [ -d "$deps_seed/lib" ]; then
      mkdir -p build-win
      cp -a "$deps_seed" build-win/deps
    fi
    set +e
    scripts/build-windows.sh >build-windows.log 2>&1
    built=$?
    set -e
    if [ "$built" != 0 ]; then
      tail -n 50 build-windows.log
      [ "$built" = 3 ] && echo "the Windows toolchain cannot be installed on this machine" >&2
      exit 1
    fi
    # The bundle's Linux program runs on desktops without our package: the same build once
    # more with libyaml and libcrypto linked in (only the loader of libcrypto is compiled
    # again, and the program linked again), and with the system's shared C++ runtime, since
    # Debian 12's C++ runtime linked in needs glibc 2.35 and the bundle runs from 2.34 on.
    cmake -S . -B build-deb -DTAGMEND_STATIC_YAML=ON -DTAGMEND_STATIC_CRYPTO=ON \
      -DTAGMEND_STATIC_CXX_RUNTIME=OFF >>build-deb.log
    cmake --build build-deb -j"$jobs" --target tagmend >>build-deb.log ||
      { tail -n 50 build-deb.log; exit 1; }
    windows_packages build-win/tagmend.exe
  )
}

# windows_packages PROGRAM, in a tree of build: the zip, the installer and the bundle, with
# PROGRAM as their tagmend.exe (the stripped program of the tree's Windows build, or the
# same signed).
windows_packages() {
  local program=$1 signed=
  [ "$program" = build-win/tagmend.exe ] || signed=$(realpath "$program")
  (cd build-win/tagmend && TAGMEND_SIGNED_EXE=$signed cpack -G ZIP >>../../build-windows.log 2>&1) ||
    { tail -n 50 build-windows.log; exit 1; }
  cp build-win/tagmend/tagmend-*-windows-x86_64.zip packages/
  # The installer holds the zip's own files.
  rm -rf build-msi && mkdir build-msi
  unzip -q -j "packages/tagmend-$version-windows-x86_64.zip" -d build-msi/files
  packaging/msi/make-msi.sh build-msi/files "$version" "$vendor" "$commit" \
    "packages/tagmend-$version-x64.msi" >build-msi.log 2>&1 || { tail -n 50 build-msi.log; exit 1; }
  packaging/mcpb/make-bundle.sh "$mcpb_tool" build-deb/tagmend "$program" \
    "$version" "packages/tagmend-$version.mcpb" >build-mcpb.log 2>&1 ||
    { tail -n 50 build-mcpb.log; exit 1; }
}

build one
[ -d "$deps_seed/lib" ] || deps_seed=$work/one/build-win/deps
build two

# The two builds must be equal.
equal=1
for file in "$work"/one/packages/*; do
  name=$(basename "$file")
  if ! cmp -s "$file" "$work/two/packages/$name"; then
    echo "build-pkg/one/packages/$name and build-pkg/two/packages/$name differ" >&2
    equal=0
  fi
done
[ "$(ls "$work/one/packages")" = "$(ls "$work/two/packages")" ] || equal=0
if [ "$equal" != 1 ]; then
  echo "the packages are not reproducible" >&2
  exit 1
fi

if signing_configured; then
  echo "signing tagmend.exe and the installer"
  (
    cd "$work/one"
    sign_file build-win/tagmend.exe build-win/tagmend-signed.exe
    windows_packages build-win/tagmend-signed.exe
    sign_file "packages/tagmend-$version-x64.msi" build-msi/signed.msi
    mv build-msi/signed.msi "packages/tagmend-$version-x64.msi"
  )
fi

rm -rf "$dist"
mkdir -p "$dist"
cp "$work"/one/packages/* "$dist/"
(cd "$dist" && sha256sum -- * >SHA256SUMS)
packaging/winget/make-manifests.sh "$dist/tagmend-$version-x64.msi" \
  "$release_url/tagmend-$version-x64.msi" "$dist/winget"
echo "both builds equal; packages of $commit in dist/:"
(cd "$dist" && ls -lR --time-style=+)
