# Sourced by the benchmarks that run the program on a whole installation:
# a sample installation in a fresh folder under /var/tmp ($work), its
# database on a private MariaDB server and its services (the stand-ins)
# running, all ended and removed when the benchmark exits. Needs $root (the
# project) and $bin (the build folder); exports ZRSUITE_ROOT. Gives the
# benchmarks sql, insert_rows, median and load.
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

sql() { mariadb --no-defaults --socket="$socket" --user=root "$@"; }
# Fills the table $1 of the installation's database with $2 rows of the
# select list $3 (seq: the row's number), 20000 a statement.
insert_rows() {
  local first last
  for ((first = 1; first <= $2; first += 20000)); do
    last=$((first + 19999 < $2 ? first + 19999 : $2))
    sql zrsrv_db -e "INSERT INTO $1 SELECT $3 FROM seq_${first}_to_${last}"
  done
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
load() { cut -d' ' -f1 /proc/loadavg; }
