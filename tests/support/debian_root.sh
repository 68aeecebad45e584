# Shared by the tests that install on a minimal Debian in a chroot (sourced):
# the mirror, and the minimal system itself, made once a month and kept as a
# tarball.

# relais_debian_mirror: the Debian mirror the system's apt sources name
# (RELAIS_DEBIAN_MIRROR overrides it), else deb.debian.org.
relais_debian_mirror() {
  local mirror=${RELAIS_DEBIAN_MIRROR:-}
  [ -n "$mirror" ] || mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v '^[[:space:]]*#' |
    grep -oE 'https?://[^[:space:]]+/debian/?' | grep -v security | head -n1 || true)
  echo "${mirror:-http://deb.debian.org/debian}"
}

# relais_debian_minbase SUITE WORK: prints the path of a tarball of a
# minimal Debian SUITE below WORK, made by debootstrap unless this month's is
# there already (a month-old system would spend each run on its updates);
# older ones are removed.
relais_debian_minbase() {
  local suite=$1 work=$2
  local base="$work/$suite-minbase-$(date +%Y-%m).tar" started=$SECONDS old
  if [ ! -f "$base" ]; then
    local mirror
    mirror=$(relais_debian_mirror)
    echo "debootstrap $suite from $mirror" >&2
    rm -rf "$work/base"
    debootstrap --variant=minbase "$suite" "$work/base" "$mirror" >"$work/debootstrap-$suite.log" 2>&1 ||
      { tail -n 30 "$work/debootstrap-$suite.log" >&2; echo "FAIL: debootstrap $suite failed" >&2; return 1; }
    tar -C "$work/base" -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf "$work/base"
    echo "base system $suite made in $((SECONDS - started)) s" >&2
  fi
  for old in "$work/$suite"-minbase*.tar; do
    [ "$old" = "$base" ] || rm -f "$old"
  done
  echo "$base"
}
