#!/usr/bin/env bash
# Times the cross-engine copy against the hand-made paths.
#
#   bench/cross_engine_compare.sh [M]
#
# Builds cross_engine_bench in Release (build/bench), starts a private
# PostgreSQL and MariaDB (scripts/test-servers.sh with only those two), seeds
# M million rows (default 3) in three PostgreSQL tables, then times, in
# QV_BENCH_REPEAT rounds (default 3) taken alternately, and prints medians:
#   PostgreSQL -> MySQL: cross_engine_bench against the same DDL made in
#     MySQL, psql "\copy (SELECT ...) TO ... CSV" and mariadb LOAD DATA LOCAL
#     INFILE (the table creation timed with the rest);
#   MySQL -> PostgreSQL: cross_engine_bench against the same DDL made in
#     PostgreSQL, SELECT ... INTO OUTFILE (tabs, \N: COPY's text form) and
#     psql "\copy ... FROM" (the table creation timed with the rest), and
#     against pgloader (its own type mapping; Debian package "pgloader":
#     apt-get install pgloader) when it is installed.
# Every table of every result is checked against the source: its rows and an
# MD5 of all its rows' text in id order, each column written the same way on
# both engines.
# Goals: each direction at most 1.5x the hand-made path, MySQL -> PostgreSQL
# at most 0.60x pgloader; the peak memory of the copy does not grow with M.
# The load (/proc/loadavg) is printed before and after.
# Environment: QV_BENCH_WORK (scratch folder, default build/bench/cross_engine),
# QV_BENCH_KEEP=1 keeps it, QV_BENCH_REPEAT, QV_BENCH_BIN (a
# cross_engine_bench already built; its figures only count from a Release
# build).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/bench"
M="${1:-3}"
case "$M" in ''|*[!0-9.]*) echo "usage: $0 [millions of rows]" >&2; exit 2 ;; esac
WORK="${QV_BENCH_WORK:-$BUILD/cross_engine}"
REPEAT="${QV_BENCH_REPEAT:-3}"

BENCH="${QV_BENCH_BIN:-}"
if [ -z "$BENCH" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=OFF \
    -DQV_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target cross_engine_bench -j4 >/dev/null
  BENCH="$BUILD/bench/cross_engine_bench"
fi

rm -rf "$WORK"
mkdir -p "$WORK/servers" "$WORK/files"
chmod 0755 "$WORK" "$WORK/servers"
chmod 0777 "$WORK/files"
cleanup() {
  "$ROOT/scripts/test-servers.sh" stop "$WORK/servers" >/dev/null 2>&1 || true
  [ "${QV_BENCH_KEEP:-0}" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT
QV_TEST_SERVERS="pg mariadb" "$ROOT/scripts/test-servers.sh" start "$WORK/servers" 2>/dev/null
set -a
# shellcheck disable=SC1091
. "$WORK/servers/env.sh"
set +a

export QV_BENCH_PG_HOST="$QUORV_TEST_PG_HOST" QV_BENCH_PG_PORT="$QUORV_TEST_PG_PORT"
export QV_BENCH_PG_USER="$QUORV_TEST_PG_USER" QV_BENCH_PG_PASSWORD="$QUORV_TEST_PG_PASSWORD"
export QV_BENCH_MY_HOST="$QUORV_TEST_MYSQL_HOST" QV_BENCH_MY_PORT="$QUORV_TEST_MYSQL_PORT"
export QV_BENCH_MY_USER="$QUORV_TEST_MYSQL_USER" QV_BENCH_MY_PASSWORD="$QUORV_TEST_MYSQL_PASSWORD"
export PGPASSWORD="$QUORV_TEST_PG_PASSWORD" PGOPTIONS="-c client_min_messages=warning"
MYCNF="$WORK/my.cnf"
( umask 077; printf '[client]\npassword=%s\n' "$QUORV_TEST_MYSQL_PASSWORD" > "$MYCNF" )

pg() { local db=$1; shift; psql -X -q -v ON_ERROR_STOP=1 -h "$QUORV_TEST_PG_HOST" -p "$QUORV_TEST_PG_PORT" \
  -U "$QUORV_TEST_PG_USER" -d "$db" "$@"; }
my() { mariadb --defaults-file="$MYCNF" -h "$QUORV_TEST_MYSQL_HOST" -P "$QUORV_TEST_MYSQL_PORT" \
  -u "$QUORV_TEST_MYSQL_USER" --local-infile=1 -N -B "$@"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
median() { tr ' ' '\n' <<<"$*" | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

TABLES=(t1 t2 t3)
COLS_t1="id, qty, price, note, at"
COLS_t2="id, ratio, flag, day"
COLS_t3="id, label, amount"
N=$(awk -v m="$M" 'BEGIN { printf "%d", m * 1000000 / 3 }')

echo "seeding $((N * 3)) rows in three tables"
pg postgres -c "CREATE DATABASE bench_src"
pg bench_src <<SQL
CREATE TABLE t1 (id bigserial, qty int NOT NULL, price numeric(12,2), note varchar(100), at timestamp(6));
INSERT INTO t1 (qty, price, note, at) SELECT g % 1000, (g % 100000) / 100.0, 'zamówienie ' || g,
  TIMESTAMP '2024-01-01' + g * INTERVAL '1.5 second' FROM generate_series(1, $N) g;
CREATE TABLE t2 (id bigserial, ratio float8, flag smallint, day date);
INSERT INTO t2 (ratio, flag, day) SELECT g / 7.0, g % 2, DATE '2000-01-01' + g % 9000 FROM generate_series(1, $N) g;
CREATE TABLE t3 (id bigserial, label text, amount bigint);
INSERT INTO t3 (label, amount) SELECT md5(g::text), g::bigint * 1000003 FROM generate_series(1, $N) g;
SQL

# Every table's rows and the MD5 of its rows' text in id order, one line;
# each column is written alike on both engines (timestamps with their
# microseconds, floating point rounded to six decimals).
PG_ROWS_t1="id, qty, price, note, to_char(at, 'YYYY-MM-DD HH24:MI:SS.US')"
PG_ROWS_t2="id, ratio::numeric(20,6), flag, to_char(day, 'YYYY-MM-DD')"
PG_ROWS_t3="id, label, amount"
MY_ROWS_t1="id, qty, price, note, DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s.%f')"
MY_ROWS_t2="id, CAST(ratio AS DECIMAL(20,6)), flag, DATE_FORMAT(day, '%Y-%m-%d')"
MY_ROWS_t3="id, label, amount"
pg_fingerprint() { local db=$1 schema=${2:-public} out="" t cols; for t in "${TABLES[@]}"; do
  cols="PG_ROWS_$t"
  pg "$db" -At -F $'\t' -c "SET TimeZone = 'UTC'" -c "SELECT ${!cols} FROM \"$schema\".$t ORDER BY id" > "$WORK/rows"
  out+="$t:$(md5sum < "$WORK/rows" | cut -c1-32):$(wc -l < "$WORK/rows") "; done; rm -f "$WORK/rows"; echo "$out"; }
my_fingerprint() { local db=$1 out="" t cols; for t in "${TABLES[@]}"; do
  cols="MY_ROWS_$t"
  my "$db" -r -e "SELECT ${!cols} FROM $t ORDER BY id" > "$WORK/rows"
  out+="$t:$(md5sum < "$WORK/rows" | cut -c1-32):$(wc -l < "$WORK/rows") "; done; rm -f "$WORK/rows"; echo "$out"; }
check() { if [ "$2" != "$3" ]; then echo "MISMATCH in $1: $2 != $3" >&2; exit 1; fi; }
WANT="$(pg_fingerprint bench_src)"

bench_pg2my() {
  my -e "DROP DATABASE IF EXISTS bench_a; CREATE DATABASE bench_a CHARACTER SET utf8mb4"
  local t0; t0=$(now)
  "$BENCH" pg2my bench_src bench_a > "$WORK/pg2my.out"
  since "$t0"
}
hand_pg2my() {
  my -e "DROP DATABASE IF EXISTS bench_h; CREATE DATABASE bench_h CHARACTER SET utf8mb4"
  for t in "${TABLES[@]}"; do my bench_a -e "SHOW CREATE TABLE $t" | cut -f2 | sed 's/\\n/\n/g' > "$WORK/files/$t.ddl"; done
  local t0; t0=$(now)
  for t in "${TABLES[@]}"; do my bench_h < "$WORK/files/$t.ddl"; done
  for t in "${TABLES[@]}"; do
    local cols="COLS_$t"
    pg bench_src -c "\\copy (SELECT ${!cols} FROM $t) TO '$WORK/files/$t.csv' CSV"
    my bench_h -e "LOAD DATA LOCAL INFILE '$WORK/files/$t.csv' INTO TABLE $t CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' (${!cols})"
    rm -f "$WORK/files/$t.csv"
  done
  since "$t0"
}
bench_my2pg() {
  pg postgres -c "DROP DATABASE IF EXISTS bench_b" -c "CREATE DATABASE bench_b"
  local t0; t0=$(now)
  "$BENCH" my2pg bench_a bench_b > "$WORK/my2pg.out"
  since "$t0"
}
hand_my2pg() {
  pg postgres -c "DROP DATABASE IF EXISTS bench_hp" -c "CREATE DATABASE bench_hp"
  pg_dump -h "$QUORV_TEST_PG_HOST" -p "$QUORV_TEST_PG_PORT" -U "$QUORV_TEST_PG_USER" -s -f "$WORK/files/schema.sql" bench_b
  local t0; t0=$(now)
  pg bench_hp -f "$WORK/files/schema.sql" >/dev/null
  for t in "${TABLES[@]}"; do
    local cols="COLS_$t"
    my bench_a -e "SELECT ${!cols} INTO OUTFILE '$WORK/files/$t.tsv' CHARACTER SET utf8mb4 FROM $t"
    pg bench_hp -c "\\copy public.$t (${!cols}) FROM '$WORK/files/$t.tsv'"
    rm -f "$WORK/files/$t.tsv"
  done
  since "$t0"
}
pgloader_my2pg() {
  pg postgres -c "DROP DATABASE IF EXISTS bench_l" -c "CREATE DATABASE bench_l"
  local t0; t0=$(now)
  pgloader --quiet "mysql://$QUORV_TEST_MYSQL_USER:$QUORV_TEST_MYSQL_PASSWORD@$QUORV_TEST_MYSQL_HOST:$QUORV_TEST_MYSQL_PORT/bench_a" \
    "postgresql://$QUORV_TEST_PG_USER:$QUORV_TEST_PG_PASSWORD@$QUORV_TEST_PG_HOST:$QUORV_TEST_PG_PORT/bench_l" \
    > "$WORK/pgloader.log" 2>&1
  since "$t0"
}

declare -A RUNS
run() { local name=$1 s; s=$("$name"); RUNS[$name]+=" $s"; echo "  $name: $s s"; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
for round in $(seq 1 "$REPEAT"); do
  echo "round $round"
  run bench_pg2my; check "PostgreSQL -> MySQL (copy)" "$WANT" "$(my_fingerprint bench_a)"
  run hand_pg2my;  check "PostgreSQL -> MySQL (hand)" "$WANT" "$(my_fingerprint bench_h)"
  run bench_my2pg; check "MySQL -> PostgreSQL (copy)" "$WANT" "$(pg_fingerprint bench_b)"
  run hand_my2pg;  check "MySQL -> PostgreSQL (hand)" "$WANT" "$(pg_fingerprint bench_hp)"
  if command -v pgloader >/dev/null; then
    run pgloader_my2pg; check "MySQL -> PostgreSQL (pgloader)" "$WANT" "$(pg_fingerprint bench_l bench_a)"
  fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A MED
for name in "${!RUNS[@]}"; do MED[$name]=$(median ${RUNS[$name]}); done

echo
echo "rows: $((N * 3)), medians of $REPEAT rounds; every table equal to the source (rows and MD5 of the ordered rows)"
echo "PostgreSQL -> MySQL: copy ${MED[bench_pg2my]} s, hand ${MED[hand_pg2my]} s," \
  "ratio $(ratio "${MED[bench_pg2my]}" "${MED[hand_pg2my]}") (goal <= 1.5); $(cat "$WORK/pg2my.out")"
echo "MySQL -> PostgreSQL: copy ${MED[bench_my2pg]} s, hand ${MED[hand_my2pg]} s," \
  "ratio $(ratio "${MED[bench_my2pg]}" "${MED[hand_my2pg]}") (goal <= 1.5); $(cat "$WORK/my2pg.out")"
if [ -n "${MED[pgloader_my2pg]:-}" ]; then
  echo "MySQL -> PostgreSQL against pgloader: ${MED[pgloader_my2pg]} s," \
    "ratio $(ratio "${MED[bench_my2pg]}" "${MED[pgloader_my2pg]}") (goal <= 0.60)"
else
  echo "pgloader not installed (Debian package: apt-get install pgloader): third figure skipped"
fi
