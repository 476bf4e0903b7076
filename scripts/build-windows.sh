#!/usr/bin/env bash
# Cross-builds the native Windows program with Debian's mingw-w64: build-win/tagmend.exe,
# statically linked and stripped. With --tests, the unit-test program too
# (build-win/tagmend/tagmend_tests.exe). Installs what is missing first; exits 3 when the
# Windows toolchain cannot be installed.
#
# Layout: build-win/deps (libyaml and GoogleTest built for Windows from Debian's sources,
# nlohmann/json's own folder), build-win/third_party (their sources and builds, kept),
# build-win/tagmend (the cross build), build-win/tagmend.exe (the packaged program).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
win=$root/build-win
deps=$win/deps
jobs=${TAGMEND_JOBS:-2}
targets=(tagmend)
tests=OFF
if [ "${1:-}" = "--tests" ]; then
  targets+=(tagmend_tests)
  tests=ON
fi
mkdir -p "$win"

if ! scripts/deps-windows.sh >"$win/deps.log" 2>&1; then
  cat "$win/deps.log" >&2
  exit 3
fi

# --- Third-party libraries for Windows, built once and kept in build-win/deps ------------
toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel
  -DCMAKE_INSTALL_PREFIX="$deps")
third=$win/third_party
mkdir -p "$third" "$deps/include" "$deps/share/cmake"
if [ ! -f "$deps/lib/libyaml.a" ]; then
  echo "building libyaml for Windows from Debian's source package"
  rm -rf "$third"/libyaml*
  (cd "$third" && apt-get source libyaml >"$third/libyaml-source.log" 2>&1)
  yaml_src=$(find "$third" -maxdepth 1 -type d -name 'libyaml-*' | head -n 1)
  cmake -S "$yaml_src" -B "$third/libyaml-build" "${toolchain[@]}" -DBUILD_TESTING=OFF \
    -DBUILD_SHARED_LIBS=OFF >"$third/libyaml.log"
  cmake --build "$third/libyaml-build" -j"$jobs" >>"$third/libyaml.log"
  cmake --install "$third/libyaml-build" >>"$third/libyaml.log"
fi
if [ "$tests" = ON ] && [ ! -f "$deps/lib/libgtest.a" ]; then
  echo "building GoogleTest for Windows from /usr/src/googletest"
  cmake -S /usr/src/googletest -B "$third/gtest-build" "${toolchain[@]}" -DBUILD_GMOCK=OFF \
    >"$third/gtest.log"
  cmake --build "$third/gtest-build" -j"$jobs" >>"$third/gtest.log"
  cmake --install "$third/gtest-build" >>"$third/gtest.log"
fi
# nlohmann/json is header-only: its own folder and package files, never all of /usr/include.
rm -rf "$deps/include/nlohmann" "$deps/share/cmake/nlohmann_json"
cp -r /usr/include/nlohmann "$deps/include/"
cp -r /usr/share/cmake/nlohmann_json "$deps/share/cmake/"

# --- The cross build and the packaged program ----------------------------------------
echo "cross-building ${targets[*]} for Windows"
cmake -S . -B "$win/tagmend" "${toolchain[@]}" -DTAGMEND_WIN_DEPS="$deps" \
  -DTAGMEND_TESTS="$tests" -DTAGMEND_WERROR=ON >"$win/configure.log"
cmake --build "$win/tagmend" -j"$jobs" --target "${targets[@]}" >"$win/build.log" ||
  { tail -n 50 "$win/build.log"; exit 1; }
x86_64-w64-mingw32-strip -o "$win/tagmend.exe" "$win/tagmend/tagmend.exe"
echo "built build-win/tagmend.exe"
