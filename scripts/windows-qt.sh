#!/bin/bash
# Qt 6 for Windows (mingw-w64), built from Debian's own qt6-base source and
# kept in a per-user cache keyed by the Qt version and the configure flags, so
# only the first run (or a change of flags) pays for the build.
#
#   scripts/windows-qt.sh          prints the install prefix, building it first if missing
#
# Debian has no Qt for mingw, and its host Qt (same version) provides moc, rcc
# and uic through QT_HOST_PATH, so only the target libraries are compiled.
# Source: `apt-get source` through a private APT configuration with deb-src
# lines for the system's own mirror; the system's sources stay untouched.
set -euo pipefail

QT_WIN_VERSION=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null || true)
if [ -z "$QT_WIN_VERSION" ]; then
  echo "windows-qt.sh: qt6-base-dev (the host tools) is not installed" >&2
  exit 1
fi
QT_WIN_UPSTREAM=${QT_WIN_VERSION%%+*}  # 6.4.2+dfsg-10 -> 6.4.2

# Only what a Widgets program needs. Direct2D stays on: without it 6.4.2 fails
# to link qwindows.dll. Debian's source drops wintab, hence no tablet events.
QT_WIN_FLAGS=(
  -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Release
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DFEATURE_opengl=OFF -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF
  -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF
  -DFEATURE_vulkan=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF
  -DFEATURE_tabletevent=OFF -DFEATURE_direct2d=ON
  # Not used by the program (BMP pictures, Windows' own font engine, no
  # QTest in the Windows tests): fewer targets for a cold build.
  -DFEATURE_testlib=OFF -DFEATURE_freetype=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF
  -DFEATURE_direct2d1_1=OFF
  # With OpenGL off, dynamic GL must go too: 6.4.2's qwindowswindow.cpp
  # asks for it and does not build without OpenGL.
  -DFEATURE_dynamicgl=OFF
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF
  -DFEATURE_system_jpeg=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF
  -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_libb2=OFF
)
MINGW_CXX=x86_64-w64-mingw32-g++-posix
MINGW_CC=x86_64-w64-mingw32-gcc-posix

qt_win_prefix() {
  local hash
  hash=$(printf '%s\n' "$QT_WIN_VERSION" "$($MINGW_CXX -dumpfullversion 2>/dev/null)" "${QT_WIN_FLAGS[@]}" |
         sha256sum | cut -c1-12)
  echo "${XDG_CACHE_HOME:-$HOME/.cache}/rs232-relais/qt-${QT_WIN_UPSTREAM}-mingw-${hash}"
}

# The deb-src line for each of the system's own deb lines (deb822 or one-line).
system_deb_src_lines() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uris != "")
          print "Types: deb-src\nURIs: " uris "\nSuites: " suites "\nComponents: " comps (keyring != "" ? "\nSigned-By: " keyring : "") "\n"
        types = uris = suites = comps = keyring = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^Types:/      { sub(/^Types:[[:space:]]*/, "");      types = $0 }
      /^URIs:/       { sub(/^URIs:[[:space:]]*/, "");       uris = $0 }
      /^Suites:/     { sub(/^Suites:[[:space:]]*/, "");     suites = $0 }
      /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0 }
      /^Signed-By:/  { sub(/^Signed-By:[[:space:]]*/, "");  keyring = $0 }
      END { flush() }' "$f"
  done
}

# fetch_source DIR: Debian's qt6-base source, unpacked with its patches, in DIR/qtbase.
fetch_source() {
  local dir=$1 apt=$1/apt
  mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/sources.list.d"
  : >"$apt/sources.list"
  system_deb_src_lines >"$apt/sources.list.d/src.sources"
  # One-line entries go to a .list file, deb822 stanzas stay in the .sources file.
  grep '^deb-src ' "$apt/sources.list.d/src.sources" >"$apt/sources.list" || true
  sed -i '/^deb-src /d' "$apt/sources.list.d/src.sources"
  cat >"$apt/apt.conf" <<EOF
Dir::Etc::sourcelist "$apt/sources.list";
Dir::Etc::sourceparts "$apt/sources.list.d";
Dir::State::lists "$apt/lists";
Dir::Cache "$apt/cache";
Dir::Cache::archives "$apt/archives";
Dir::State::status "/var/lib/dpkg/status";
APT::Sandbox::User "$(id -un)";
EOF
  mkdir -p "$apt/cache"
  APT_CONFIG="$apt/apt.conf" apt-get -q update
  (cd "$dir" && APT_CONFIG="$apt/apt.conf" apt-get -q source --download-only "qt6-base=$QT_WIN_VERSION")
  rm -rf "$dir/qtbase"
  dpkg-source --no-check -x "$dir"/qt6-base_*.dsc "$dir/qtbase" >/dev/null
}

build_qt() {
  local prefix=$1 work
  work="${prefix}.build"
  local jobs=${RELAIS_QT_JOBS:-$(($(nproc) < 6 ? $(nproc) : 6))}
  echo "Building Qt ${QT_WIN_UPSTREAM} for Windows into $prefix (once; one to two hours of CPU time)" >&2
  # A build that was interrupted (same version and flags: same folder) goes
  # on where it stopped; anything less than a configured build starts over.
  if [ ! -f "$work/build/build.ninja" ]; then
    rm -rf "$work"
    mkdir -p "$work"
    fetch_source "$work" >&2
    configure_qt "$work" "$prefix"
  fi
  cmake --build "$work/build" -j "$jobs" >&2
  rm -rf "$prefix.part"
  cmake --install "$work/build" >&2
  mv "$prefix.part" "$prefix"
  rm -rf "$work"
  # user and system time of this shell, then of its children (the compilers)
  echo "Qt for Windows built; CPU time:" >&2
  times >&2
}

configure_qt() {
  local work=$1 prefix=$2
  cmake -S "$work/qtbase" -B "$work/build" -G Ninja \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=AMD64 \
    -DCMAKE_C_COMPILER=$MINGW_CC -DCMAKE_CXX_COMPILER=$MINGW_CXX \
    -DCMAKE_RC_COMPILER=x86_64-w64-mingw32-windres \
    -DCMAKE_FIND_ROOT_PATH=/usr/x86_64-w64-mingw32 \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
    -DCMAKE_INSTALL_PREFIX="$prefix.part" \
    "${QT_WIN_FLAGS[@]}" >&2
}

main() {
  local prefix
  prefix=$(qt_win_prefix)
  if [ ! -f "$prefix/lib/cmake/Qt6/Qt6Config.cmake" ]; then
    mkdir -p "$(dirname "$prefix")"
    # One build at a time per cache, even with several checkouts building.
    exec 9>"$prefix.lock"
    flock 9
    [ -f "$prefix/lib/cmake/Qt6/Qt6Config.cmake" ] || build_qt "$prefix"
  fi
  echo "$prefix"
}

[ "${BASH_SOURCE[0]}" != "$0" ] || main "$@"
