# Sourced by the benchmarks that run the program on a whole installation:
# a sample installation in a fresh folder under /var/tmp ($work), its
# database on a private MariaDB server and its services (the stand-ins)
# running, all ended and removed when the benchmark exits. Needs $root (the
# project) and $bin (the build folder); exports ZRSUITE_ROOT.
command -v /usr/bin/time >/dev/null || apt-get install -y -qq time >/dev/null

work=$(mktemp -d /var/tmp/zrbench.XXXXXX)
export ZRSUITE_ROOT=$work/installation
cleanup() {
  "$root/scripts/services" stop "$ZRSUITE_ROOT" >/dev/null 2>&1 || true
  "$root/scripts/mariadb" stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
socket=$("$root/scripts/mariadb" start "$work/db")
"$bin/tools/zrsuite/zrsuite" init --root "$ZRSUITE_ROOT" --db-socket "$socket" >/dev/null
"$root/scripts/services" start "$ZRSUITE_ROOT" "$bin/tools/zrsrvd/zrsrvd" >/dev/null
