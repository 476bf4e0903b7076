#!/usr/bin/env bash
# Cross-builds the native Windows program with Debian's mingw-w64: build-win/tagmend.exe,
# statically linked and stripped. With --tests, the unit-test program too
# (build-win/tagmend/tagmend_tests.exe). Installs what is missing first; exits 3 when the
# Windows toolchain cannot be installed.
#
# Layout: build-win/deps (libyaml, libjpeg-turbo, qpdf, SQLite, libcsv, libxml2 and GoogleTest
# built for Windows from Debian's sources, nlohmann/json's own folder), build-win/third_party
# (their sources, builds and logs, kept), build-win/tagmend (the cross build),
# build-win/tagmend.exe (the packaged program).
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
mkdir -p "$third" "$deps/include" "$deps/lib" "$deps/share/cmake" "$deps/share/tagmend"

# quietly LOG COMMAND...: runs the command (a function of this script or a program) with its
# output in LOG and says how long it took; when it fails, shows the end of LOG and stops.
quietly() {
  local log=$1 started=$SECONDS rc
  shift
  : >"$log"
  set +e
  (
    set -e
    "$@"
  ) >>"$log" 2>&1
  rc=$?
  set -e
  if [ "$rc" != 0 ]; then
    echo "failed with exit status $rc; the end of ${log#"$root"/}:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  echo "  done in $((SECONDS - started)) s"
}

# fetch PACKAGE: Debian's source package unpacked, its patches applied, in
# build-win/third_party; prints the source folder.
fetch() {
  rm -rf "${third:?}/$1"[-_]*
  (cd "$third" && apt-get source "$1" >&2) || return 1
  find "$third" -maxdepth 1 -type d -name "$1-[0-9]*" | grep . | head -n 1
}

# current NAME RECIPE: whether build-win/deps holds NAME built by this recipe (the options
# below); a changed recipe or a failed build builds it again.
current() {
  [ -f "$deps/share/tagmend/$1.recipe" ] && [ "$(cat "$deps/share/tagmend/$1.recipe")" = "$2" ]
}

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

# libjpeg-turbo, the JPEG codec of qpdf: its static library and headers only (no tools, no
# TurboJPEG API, no SIMD code, which would need an assembler).
jpeg_options=(-DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF)
build_jpeg() {
  local src
  src=$(fetch libjpeg-turbo)
  cmake -S "$src" -B "$third/libjpeg-turbo-build" "${toolchain[@]}" "${jpeg_options[@]}"
  cmake --build "$third/libjpeg-turbo-build" -j"$jobs" --target jpeg-static
  cp "$src"/{jpeglib.h,jmorecfg.h,jerror.h} "$third/libjpeg-turbo-build/jconfig.h" "$deps/include/"
  cp "$third/libjpeg-turbo-build/libjpeg.a" "$deps/lib/"
}
if ! current libjpeg-turbo "${jpeg_options[*]}" || [ ! -f "$deps/lib/libjpeg.a" ]; then
  echo "building libjpeg-turbo for Windows from Debian's source package"
  rm -f "$deps/share/tagmend/"{libjpeg-turbo,qpdf}.recipe
  quietly "$third/libjpeg-turbo.log" build_jpeg
  echo "${jpeg_options[*]}" >"$deps/share/tagmend/libjpeg-turbo.recipe"
fi

# qpdf: its static library and headers only, with its native crypto (no OpenSSL or GnuTLS),
# zlib from Debian's libz-mingw-w64-dev and libjpeg-turbo from above. pkg-config would name
# the build machine's own libraries, so each library is given by its path. qpdf 11.3's native
# AES code (libqpdf/qpdf/rijndael.h) uses uint32_t without including <cstdint>, which
# mingw-w64's headers do not bring in on their own.
qpdf_options=(-DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DUSE_IMPLICIT_CRYPTO=OFF
  -DREQUIRE_CRYPTO_NATIVE=ON -DBUILD_DOC=OFF -DINSTALL_EXAMPLES=OFF -DINSTALL_CMAKE_PACKAGE=OFF
  -DINSTALL_PKGCONFIG=OFF)
qpdf_cxxflags="-include cstdint"
build_qpdf() {
  local src mingw=/usr/x86_64-w64-mingw32
  src=$(fetch qpdf)
  mkdir -p "$third/no-pkgconfig"
  env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR="$third/no-pkgconfig" CXXFLAGS="$qpdf_cxxflags" \
    cmake -S "$src" -B "$third/qpdf-build" "${toolchain[@]}" "${qpdf_options[@]}" \
    -DZLIB_H_PATH="$mingw/include" -DZLIB_LIB_PATH="$mingw/lib/libz.a" \
    -DLIBJPEG_H_PATH="$deps/include" -DLIBJPEG_LIB_PATH="$deps/lib/libjpeg.a"
  cmake --build "$third/qpdf-build" -j"$jobs" --target libqpdf
  cmake --install "$third/qpdf-build" --component dev
}
if ! current qpdf "${qpdf_options[*]} $qpdf_cxxflags" || [ ! -f "$deps/lib/libqpdf.a" ]; then
  echo "building qpdf for Windows from Debian's source package"
  rm -f "$deps/share/tagmend/qpdf.recipe"
  quietly "$third/qpdf.log" build_qpdf
  echo "${qpdf_options[*]} $qpdf_cxxflags" >"$deps/share/tagmend/qpdf.recipe"
fi

# SQLite: the amalgamation sqlite3.c, generated from Debian's source package (its patches
# applied) with the build machine's compiler and tclsh, compiled once for Windows. Threads
# may share a connection; no extension is loaded from a file; foreign keys are enforced and
# double-quoted strings are no string literals unless a connection says otherwise; WAL
# journals work as everywhere.
sqlite_options=(-DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DEFAULT_FOREIGN_KEYS=1
  -DSQLITE_DQS=0 -DSQLITE_OMIT_DEPRECATED -DSQLITE_OMIT_SHARED_CACHE -DSQLITE_DEFAULT_MEMSTATUS=0
  -DSQLITE_LIKE_DOESNT_MATCH_BLOBS)
build_sqlite() {
  local src out=$third/sqlite3-build
  src=$(fetch sqlite3)
  rm -rf "$out"
  mkdir -p "$out"
  (cd "$out" && "$src/configure" --disable-tcl --disable-readline && make -j"$jobs" sqlite3.c)
  x86_64-w64-mingw32-gcc-posix -Os -DNDEBUG "${sqlite_options[@]}" -ffile-prefix-map="$third=." \
    -c "$out/sqlite3.c" -o "$out/sqlite3.o"
  rm -f "$out/libsqlite3.a"
  x86_64-w64-mingw32-ar rcD "$out/libsqlite3.a" "$out/sqlite3.o"
  cp "$out"/{sqlite3.h,sqlite3ext.h} "$deps/include/"
  cp "$out/libsqlite3.a" "$deps/lib/"
}
if ! current sqlite3 "${sqlite_options[*]}" || [ ! -f "$deps/lib/libsqlite3.a" ]; then
  echo "building SQLite for Windows from Debian's source package"
  rm -f "$deps/share/tagmend/sqlite3.recipe"
  quietly "$third/sqlite3.log" build_sqlite
  echo "${sqlite_options[*]}" >"$deps/share/tagmend/sqlite3.recipe"
fi

# libcsv, which writes a report's CSV fields: its one source file compiled for Windows as its
# own Makefile compiles it, into a static library.
csv_options=(-Os -DNDEBUG)
build_csv() {
  local src out=$third/libcsv-build
  src=$(fetch libcsv)
  rm -rf "$out"
  mkdir -p "$out"
  x86_64-w64-mingw32-gcc-posix "${csv_options[@]}" -ffile-prefix-map="$third=." \
    -c "$src/libcsv.c" -o "$out/libcsv.o"
  x86_64-w64-mingw32-ar rcD "$out/libcsv.a" "$out/libcsv.o"
  cp "$src/csv.h" "$deps/include/"
  cp "$out/libcsv.a" "$deps/lib/"
}
if ! current libcsv "${csv_options[*]}" || [ ! -f "$deps/lib/libcsv.a" ]; then
  echo "building libcsv for Windows from Debian's source package"
  rm -f "$deps/share/tagmend/libcsv.recipe"
  quietly "$third/libcsv.log" build_csv
  echo "${csv_options[*]}" >"$deps/share/tagmend/libcsv.recipe"
fi

# libxml2, which writes a report's HTML page: its static library and headers only, with the
# document tree, the HTML parser and the serialiser and nothing else: no iconv, ICU, zlib or
# lzma, no HTTP or FTP, no validation, XPath, schemas, catalogs, readers or writers, no Python
# bindings, programs or tests, and no threads (documents are built by one thread at a time).
# mingw-w64 has a pthread.h, which would take the code without threads down the POSIX
# threads' path, so that check is answered no.
xml_options=(-DBUILD_SHARED_LIBS=OFF -DHAVE_PTHREAD_H=OFF -DLIBXML2_WITH_TREE=ON
  -DLIBXML2_WITH_HTML=ON -DLIBXML2_WITH_OUTPUT=ON -DLIBXML2_WITH_THREADS=OFF
  -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_ISO8859X=OFF
  -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_LZMA=OFF -DLIBXML2_WITH_HTTP=OFF -DLIBXML2_WITH_FTP=OFF
  -DLIBXML2_WITH_C14N=OFF -DLIBXML2_WITH_CATALOG=OFF -DLIBXML2_WITH_DEBUG=OFF
  -DLIBXML2_WITH_DOCB=OFF -DLIBXML2_WITH_LEGACY=OFF -DLIBXML2_WITH_MODULES=OFF
  -DLIBXML2_WITH_PATTERN=OFF -DLIBXML2_WITH_PUSH=OFF -DLIBXML2_WITH_READER=OFF
  -DLIBXML2_WITH_REGEXPS=OFF -DLIBXML2_WITH_SAX1=OFF -DLIBXML2_WITH_SCHEMAS=OFF
  -DLIBXML2_WITH_SCHEMATRON=OFF -DLIBXML2_WITH_VALID=OFF -DLIBXML2_WITH_WRITER=OFF
  -DLIBXML2_WITH_XINCLUDE=OFF -DLIBXML2_WITH_XPATH=OFF -DLIBXML2_WITH_XPTR=OFF
  -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_PROGRAMS=OFF -DLIBXML2_WITH_TESTS=OFF)
build_xml() {
  local src out=$third/libxml2-build
  src=$(fetch libxml2)
  cmake -S "$src" -B "$out" "${toolchain[@]}" "${xml_options[@]}"
  cmake --build "$out" -j"$jobs"
  # Its headers and library alone: no xml2-config, pkg-config or CMake package files.
  cmake --install "$out" --component development --prefix "$out/staged"
  rm -rf "$deps/include/libxml2"
  cp -r "$out/staged/include/libxml2" "$deps/include/"
  cp "$out/staged/lib/libxml2.a" "$deps/lib/"
}
if ! current libxml2 "${xml_options[*]}" || [ ! -f "$deps/lib/libxml2.a" ]; then
  echo "building libxml2 for Windows from Debian's source package"
  rm -f "$deps/share/tagmend/libxml2.recipe"
  quietly "$third/libxml2.log" build_xml
  echo "${xml_options[*]}" >"$deps/share/tagmend/libxml2.recipe"
fi

if [ "$tests" = ON ] && [ ! -f "$deps/lib/libgtest.a" ]; then
  echo "building GoogleTest for Windows from /usr/src/googletest"
  cmake -S /usr/src/googletest -B "$third/gtest-build" "${toolchain[@]}" -DBUILD_GMOCK=OFF \
    >"$third/gtest.log"
  cmake --build "$third/gtest-build" -j"$jobs" >>"$third/gtest.log"
  cmake --install "$third/gtest-build" >>"$third/gtest.log"
fi
# libpq is loaded from the Path at run time (platform/pq_api.h): only its declarations are
# built in, the header of Debian's libpq-dev with the one setting that differs on 64-bit
# Windows, where a long has 32 bits.
rm -rf "$deps/include/postgresql"
mkdir -p "$deps/include/postgresql"
cp /usr/include/postgresql/{libpq-fe.h,postgres_ext.h} "$deps/include/postgresql/"
printf '#define PG_INT64_TYPE long long int\n' >"$deps/include/postgresql/pg_config_ext.h"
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
