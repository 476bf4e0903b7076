#!/usr/bin/env bash
# Builds the packages of the checked-out commit into dist/: the Debian package
# tagmend_VERSION_amd64.deb (cpack -G DEB, with Debian's hardening flags), the Windows zip
# tagmend-VERSION-windows-x86_64.zip (cpack -G ZIP of the mingw-w64 cross build), the MCP
# Bundle tagmend-VERSION.mcpb (both programs and a manifest; packaging/mcpb/make-bundle.sh),
# and their SHA256SUMS. Installs what is missing first (as root).
#
# Everything is built twice, each time from a fresh export of the commit at its own path
# (build-pkg/one, build-pkg/two), with SOURCE_DATE_EPOCH from the commit's date and the
# build paths mapped away; the two sets of packages must be equal byte for byte. Only the
# third-party libraries for Windows (build-win/deps) and the pinned bundle tool
# (build-pkg/mcpb-tool) are shared by the builds, never the program's own objects.
# Uncommitted changes are not packaged.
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
    (cd build-win/tagmend && cpack -G ZIP >>../../build-windows.log 2>&1) ||
      { tail -n 50 build-windows.log; exit 1; }
    cp build-win/tagmend/tagmend-*-windows-x86_64.zip packages/

    # The bundle's Linux program runs on desktops without our package: the same build once
    # more with libyaml and libcrypto linked in (only the loader of libcrypto is compiled
    # again, and the program linked again), and with the system's shared C++ runtime, since
    # Debian 12's C++ runtime linked in needs glibc 2.35 and the bundle runs from 2.34 on.
    cmake -S . -B build-deb -DTAGMEND_STATIC_YAML=ON -DTAGMEND_STATIC_CRYPTO=ON \
      -DTAGMEND_STATIC_CXX_RUNTIME=OFF >>build-deb.log
    cmake --build build-deb -j"$jobs" --target tagmend >>build-deb.log ||
      { tail -n 50 build-deb.log; exit 1; }
    packaging/mcpb/make-bundle.sh "$mcpb_tool" build-deb/tagmend build-win/tagmend.exe \
      "$version" "packages/tagmend-$version.mcpb" >build-mcpb.log 2>&1 ||
      { tail -n 50 build-mcpb.log; exit 1; }
  )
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

rm -rf "$dist"
mkdir -p "$dist"
cp "$work"/one/packages/* "$dist/"
(cd "$dist" && sha256sum -- * >SHA256SUMS)
echo "both builds equal; packages of $commit in dist/:"
(cd "$dist" && ls -l --time-style=+ -- *)
