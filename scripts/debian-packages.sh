# The Debian packages this project needs, kept in one place. Sourced by
# ./run.sh, which installs what building and running take, and by ./test.sh,
# which installs that and the tests' tools.

# Building (the test programs are part of every build) and running the program
# (qt6-wayland: on a Wayland session without XWayland); the bridge's MQTT side
# needs libmosquitto and nlohmann-json, its HTTP side Boost.Beast (headers)
# with OpenSSL for HTTPS and libsystemd (readiness), its benchmark cpp-httplib
# as a client, the command lines of rs232-relais-ctl and the bridge CLI11
# (headers only, also for the Windows build); `cpack -G DEB` needs file and dpkg-shlibdeps
# (dpkg-dev) for the package's Depends.
RELAIS_BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev libgmock-dev qt6-base-dev
                       fonts-dejavu-core fonts-liberation2 qt6-wayland
                       pkg-config libmosquitto-dev nlohmann-json3-dev libboost-dev libssl-dev libcpp-httplib-dev
                       libsystemd-dev libcli11-dev
                       file dpkg-dev)
# The tests: an X server with a window manager, pictures of the screen, and
# the tools that check the installed files and the Debian package (debootstrap
# for a minimal Debian to install it on), a QEMU
# guest with a Debian kernel for the serial component on a real UART driver,
# Qt's serial port for the comparison benchmark, qt6ct for a dark desktop
# theme as users set one, clang with its libFuzzer runtime for the fuzz
# targets, clang-format for the style check, a broker, its clients and
# openssl (a CA of the test's own) for the bridge's MQTT tests, and for its
# page and unit a real browser driven by selenium and systemd-analyze (these
# last, the bridge's, also on their own: the Debian 13 test installs them).
RELAIS_BRIDGE_TEST_PACKAGES=(python3 mosquitto mosquitto-clients openssl chromium chromium-driver python3-selenium
                             systemd)
RELAIS_TEST_PACKAGES=(xvfb xauth openbox xdotool imagemagick x11-utils python3
                      desktop-file-utils appstream man-db lintian fakeroot debootstrap
                      qemu-system-x86 linux-image-amd64 busybox-static qt6-serialport-dev qt6ct
                      clang libclang-rt-14-dev clang-format
                      "${RELAIS_BRIDGE_TEST_PACKAGES[@]}")
# npm fetches axe-core once for the page's accessibility test; a Node.js from
# elsewhere brings its own npm (and conflicts with Debian's).
command -v npm >/dev/null 2>&1 || RELAIS_TEST_PACKAGES+=(npm)
# The Windows build and its tests (scripts/windows-tests.sh,
# scripts/build-windows.sh): the MinGW-w64 cross compiler with the posix
# thread model (std::thread), GoogleTest's sources to build for Windows,
# 64-bit Wine on Xvfb to run the programs, NSIS for the installer.
RELAIS_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix googletest wine wine64 xvfb xauth nsis)

# relais_install_missing PACKAGE...: apt-get installs those not installed yet
# (with sudo unless run as root).
relais_install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}
