#!/usr/bin/env bash
# The package as README's "Install it as a package" makes it, checked where it
# matters: on a system that has nothing but a minimal Debian.
#
#   package_test.sh install BUILD WORK   cpack -G DEB in BUILD with a clean
#       environment, then a minimal Debian (debootstrap, kept as a tarball in
#       WORK for the next run) in a folder below WORK, `apt-get install` of the
#       .deb in it, and the programs started there.
#   package_test.sh no-shlibdeps BUILD WORK   the same cpack with
#       dpkg-shlibdeps gone (in a mount namespace of its own, covered by
#       /dev/null) must fail and leave no .deb.
#
# Exit 77 (skipped) without root, or without debootstrap (./test.sh
# installs it).
set -euo pipefail
mode=$1 build=$(realpath "$2") work=$3
mkdir -p "$work"
work=$(realpath "$work")
fail() { echo "FAIL: $*" >&2; exit 1; }
started=$SECONDS

[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (a chroot, a mount namespace)"; exit 77; }

if [ "$mode" = no-shlibdeps ]; then
  # CPack looks for it in the system's folders whatever PATH says: only a
  # namespace of our own can take it away without touching the system.
  out="$work/no-shlibdeps"
  rm -rf "$out"
  hide=true
  if shlibdeps=$(command -v dpkg-shlibdeps); then
    hide="mount --bind /dev/null '$shlibdeps'"
    unshare -m sh -c "$hide" || { echo "skipped: no mount namespace here"; exit 77; }
  fi
  if (cd "$build" && unshare -m sh -c "$hide && env -i PATH=/usr/bin:/bin cpack -G DEB -B '$out'") \
    >"$work/no-shlibdeps.log" 2>&1; then
    cat "$work/no-shlibdeps.log"
    fail "cpack made a package without dpkg-shlibdeps"
  fi
  grep -q "dpkg-shlibdeps (package dpkg-dev)" "$work/no-shlibdeps.log" ||
    { cat "$work/no-shlibdeps.log"; fail "cpack failed without saying why"; }
  ! compgen -G "$out/*.deb" >/dev/null || fail "a .deb was left behind: $(ls "$out")"
  echo "cpack refuses without dpkg-shlibdeps"
  exit 0
fi

command -v debootstrap >/dev/null || { echo "skipped: debootstrap is not installed"; exit 77; }

# 1. The README's line, with nothing from the caller's environment.
rm -rf "$work/deb"
(cd "$build" && env -i PATH=/usr/bin:/bin cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
debs=("$work"/deb/rs232-relais_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package: $(ls "$work/deb")"
deb=${debs[0]}
depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "the package has no Depends"
echo "Depends: $depends"

# 2. A minimal Debian of the host's release from apt's own mirror, made once.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=${RELAIS_DEBIAN_MIRROR:-$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
  /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v '^[[:space:]]*#' |
  grep -oE 'https?://[^[:space:]]+/debian/?' | grep -v security | head -n1 || true)}
mirror=${mirror:-http://deb.debian.org/debian}
base="$work/$suite-minbase.tar"
if [ ! -f "$base" ]; then
  echo "debootstrap $suite from $mirror"
  rm -rf "$work/base"
  debootstrap --variant=minbase "$suite" "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log"; fail "debootstrap failed"; }
  tar -C "$work/base" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$work/base"
  echo "base system made in $((SECONDS - started)) s"
fi
root="$work/root"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

# 3. Installed as the README says (without the recommended fonts, to keep the
# download small): apt brings what Depends names, and that is enough to start.
in_root apt-get update -q >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update failed"; }
in_root apt-get install -y -q --no-install-recommends "/tmp/${deb##*/}" >>"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log"; fail "apt-get install of the package failed"; }
grep -E '^(Need to get|After this operation)' "$work/apt.log" || true
for program in $(dpkg-deb -c "$deb" | awk '$6 ~ /^\.\/usr\/bin\// {print substr($6, 2)}'); do
  missing=$(in_root ldd "$program" | grep 'not found' || true)
  [ -z "$missing" ] || fail "$program lacks libraries the package does not depend on: $missing"
done
ctl=$(in_root rs232-relais-ctl --version) || fail "rs232-relais-ctl --version failed"
window=$(in_root rs232-relais --version) || fail "rs232-relais --version failed"
version=$(dpkg-deb -f "$deb" Version)
[ "$ctl" = "rs232-relais-ctl $version" ] || fail "rs232-relais-ctl --version: $ctl"
[ "$window" = "rs232-relais $version" ] || fail "rs232-relais --version: $window"
in_root test -f /usr/share/man/man1/rs232-relais-ctl.1.gz || fail "no manual page of rs232-relais-ctl"

in_root apt-get remove -y -q rs232-relais >>"$work/apt.log" 2>&1 || fail "apt-get remove failed"
! in_root test -e /usr/bin/rs232-relais || fail "rs232-relais is still there after the removal"
rm -rf "$root"
echo "package test: $((SECONDS - started)) s"
