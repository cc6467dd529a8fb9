#!/usr/bin/env bash
# Compares the console's whole MySQL backup run with the pipe a user would
# type for the same work.
#
#   bench/mysql_backup_bench.sh [N]     N compression workers (default 4)
#
# Needs the release build of the console (cmake --preset release &&
# cmake --build build/release --target quorvane). Starts a private MariaDB
# (own folder, own port) and a private PostgreSQL 15 for the console's
# application database, fills a database with about QV_BENCH_MIB MiB of
# dump (default 1024; rows with quotes, escapes and line breaks, and a
# procedure and a trigger made by an sjis client holding ソ), then times,
# alternating, QV_BENCH_REPEAT runs (default 3) of each side and keeps the
# median wall time of each:
#   ours:  the console (build/release/quorvane) started afresh, signed in,
#          asked for the backup with POST /backup, until the job's record is
#          closed: the whole run (mysqldump, the script check, compression
#          and encryption, placement in a local repository, records), with
#          the process start and its application database's set-up; the
#          run alone (from the request) is printed too
#   pipe:  mariadb-dump (the console's options) | xz -T<N> -<P>
#          --block-size=<the console's block size> | openssl enc -aes-256-ctr
#          as one pipe, its wall time (enc has no GCM; CTR costs the same)
# for each preset of QV_BENCH_PRESETS (default "6"), and prints both, the
# ratio (goal: at most 1.00) and the load before and after each run. Both
# outputs are checked: the pipe's file decrypted and decompressed equals a
# plain dump of the database (but for its date line); the console's last
# archive is restored through the console into a new database whose tables
# (CHECKSUM TABLE), routine and trigger equal the source's.
# Environment: QV_BENCH_WORK (scratch folder, default build/bench/mysql-work),
# QV_BENCH_REPEAT, QV_BENCH_PRESETS, QV_BENCH_MIB, QV_BENCH_BIN (the console
# program, default build/release/quorvane).
set -euo pipefail

N="${1:-4}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="${QV_BENCH_WORK:-$ROOT/build/bench/mysql-work}"
REPEAT="${QV_BENCH_REPEAT:-3}"
MIB="${QV_BENCH_MIB:-1024}"
PRESETS="${QV_BENCH_PRESETS:-6}"
BIN="${QV_BENCH_BIN:-$ROOT/build/release/quorvane}"
DB=bench_shop

for tool in xz openssl mariadb mariadb-dump mariadbd mariadb-install-db psql curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "no console program at $BIN (build the release preset's quorvane target)" >&2; exit 1; }

# shellcheck source=bench/private_pg.sh
. "$ROOT/bench/private_pg.sh"
rm -rf "$WORK"
mkdir -p "$WORK/maria/data" "$WORK/maria/tmp" "$WORK/repo" "$WORK/console/data"
CONSOLE_PID=""
MARIA_PID=""
cleanup() {
  if [ -n "$CONSOLE_PID" ] && kill -0 "$CONSOLE_PID" 2>/dev/null; then kill -TERM "$CONSOLE_PID"; wait "$CONSOLE_PID" || true; fi
  if [ -n "$MARIA_PID" ] && kill -0 "$MARIA_PID" 2>/dev/null; then kill -TERM "$MARIA_PID"; wait "$MARIA_PID" || true; fi
  private_pg_stop "$WORK/pg"
  rm -rf "$WORK"
}
trap cleanup EXIT
now() { date +%s.%N; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# ---- The private MariaDB ----
M_PORT="$(free_port)"
M_PASSWORD="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
AS_ROOT=()
[ "$(id -u)" = 0 ] && AS_ROOT=(--user=root)
mariadb-install-db --no-defaults "${AS_ROOT[@]}" --datadir="$WORK/maria/data" --skip-test-db >/dev/null
mariadbd --no-defaults "${AS_ROOT[@]}" --datadir="$WORK/maria/data" --socket="$WORK/maria/sock" --port="$M_PORT" \
  --bind-address=127.0.0.1 --pid-file="$WORK/maria/pid" --log-error="$WORK/maria/err" --skip-name-resolve \
  --tmpdir="$WORK/maria/tmp" --innodb-buffer-pool-size=1G --innodb-flush-log-at-trx-commit=0 --skip-log-bin &
MARIA_PID=$!
for _ in $(seq 1 200); do mariadb-admin --no-defaults -S "$WORK/maria/sock" -uroot ping >/dev/null 2>&1 && break; sleep 0.05; done
mariadb --no-defaults -S "$WORK/maria/sock" -uroot -e "ALTER USER 'root'@'localhost' IDENTIFIED BY '$M_PASSWORD';
  CREATE USER 'root'@'127.0.0.1' IDENTIFIED BY '$M_PASSWORD'; GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;"
export MYSQL_PWD="$M_PASSWORD"
MY=(mariadb --no-defaults -h 127.0.0.1 -P "$M_PORT" -u root)
DUMP_OPTIONS=(--single-transaction --routines --triggers --events)

# ---- The database: rows of about 118 bytes of dump each ----
ROWS=$(( MIB * 1048576 / 118 ))
echo "Filling $DB with $ROWS rows (about $MIB MiB of dump)..."
"${MY[@]}" -e "CREATE DATABASE $DB CHARACTER SET utf8mb4"
"${MY[@]}" "$DB" -e "CREATE TABLE orders (id BIGINT PRIMARY KEY, customer VARCHAR(64), note TEXT,
  amount DECIMAL(12,2), created DATETIME, token CHAR(32)) ENGINE=InnoDB"
for ((from = 1; from <= ROWS; from += 1000000)); do
  to=$(( from + 999999 > ROWS ? ROWS : from + 999999 ))
  "${MY[@]}" "$DB" -e "INSERT INTO orders SELECT seq, CONCAT('customer ', seq * 7919 % 100003),
    CONCAT(ELT(1 + seq % 8, 'delivered', 'pending', 'refunded', 'open', 'it''s late', 'back\\\\slash', '\"quoted\"',
      'two\\nlines'), ' ', REPEAT(SUBSTRING(MD5(seq), 1, 6), 1 + seq % 4)),
    (seq % 100000) / 100, TIMESTAMP('2026-01-01') + INTERVAL (seq * 37 % 31536000) SECOND, MD5(seq * 31)
    FROM seq_${from}_to_${to}"
done
printf "CREATE PROCEDURE label() SELECT '\x83\x5ca' AS x;\nCREATE TRIGGER mark BEFORE INSERT ON orders FOR EACH ROW SET NEW.note = CONCAT(NEW.note, '\x83\x5cz');\n" |
  "${MY[@]}" --default-character-set=sjis "$DB"
mariadb-dump --no-defaults -h 127.0.0.1 -P "$M_PORT" -u root "${DUMP_OPTIONS[@]}" --skip-dump-date -- "$DB" > "$WORK/reference.sql"
echo "dump: $(stat -c %s "$WORK/reference.sql") bytes"
source_state() {  # source_state DB: the checksums of the tables, the routine and the trigger
  "${MY[@]}" -N -B "$1" -e "CHECKSUM TABLE orders; SELECT COUNT(*) FROM orders;
    SELECT HEX(ROUTINE_DEFINITION) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE();
    SELECT HEX(ACTION_STATEMENT) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()" | sed "s/^$1\./DB./"
}
SOURCE_STATE="$(source_state "$DB")"

# ---- The console's application database and settings ----
private_pg_start "$WORK/pg"
APP_DB=qv_bench_app
ln -s "$ROOT/templates" "$WORK/console/templates"
ln -s "$ROOT/static" "$WORK/console/static"
ln -s "$ROOT/resources" "$WORK/console/resources"
C_PORT="$(free_port)"
ADMIN_PASSWORD="Bench#Admin1"
SECRET="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
URL="http://127.0.0.1:$C_PORT"
PSQL=(env PGPASSWORD="$PG_PASSWORD" psql -X -q -h 127.0.0.1 -p "$PG_PORT" -U postgres -d "$APP_DB" -At -v ON_ERROR_STOP=1)
start_console() {  # starts the console; returns once it answers and its schema is made
  env -u MYSQL_PWD QUORV_BASE_DIR="$WORK/console" QUORV_DATA_DIR="$WORK/console/data" QUORV_TEMP_DIR="$WORK/console/tmp" \
    QUORV_IGNORE_CONFIG_LOCAL=1 QUORV_SKIP_BACKGROUND=1 \
    QUORV_SERVER=127.0.0.1 QUORV_PG_PORT="$PG_PORT" QUORV_PGPASSWORD="$PG_PASSWORD" QUORV_DB_NAME="$APP_DB" \
    QUORV_USERNAME=benchadmin QUORV_PASSWORD="$ADMIN_PASSWORD" QUORV_SECRET_KEY="$SECRET" \
    QUORV_WAITRESS_HOST=127.0.0.1 QUORV_WAITRESS_PORT="$C_PORT" QUORV_WAITRESS_THREADS=8 \
    "$BIN" >>"$WORK/console/server.log" 2>&1 &
  CONSOLE_PID=$!
  for _ in $(seq 1 600); do curl -fsS "$URL/healthz" >/dev/null 2>&1 && break; sleep 0.05; done
  for _ in $(seq 1 600); do "${PSQL[@]}" -c "SELECT 1 FROM users LIMIT 1" >/dev/null 2>&1 && break; sleep 0.05; done
}
stop_console() { kill -TERM "$CONSOLE_PID"; wait "$CONSOLE_PID" || true; CONSOLE_PID=""; }
sign_in() {
  rm -f "$WORK/cookies"
  curl -fsS -o /dev/null -c "$WORK/cookies" -d "username=benchadmin&password=$ADMIN_PASSWORD" "$URL/"
}
post() { curl -fsS -o /dev/null -b "$WORK/cookies" "$@"; }
start_console
sign_in
post --data-urlencode form_type=add_server --data-urlencode name=bench --data-urlencode engine=mysql \
  --data-urlencode host=127.0.0.1 --data-urlencode port="$M_PORT" --data-urlencode username=root \
  --data-urlencode password="$M_PASSWORD" "$URL/settings"
post --data-urlencode form_type=add_repo --data-urlencode name=bench --data-urlencode storage_type=filesystem \
  --data-urlencode path="$WORK/repo" "$URL/settings"
SERVER_ID="$("${PSQL[@]}" -c "SELECT id FROM db_servers WHERE name = 'bench'")"
REPO_ID="$("${PSQL[@]}" -c "SELECT id FROM repositories WHERE name = 'bench'")"
[ -n "$SERVER_ID" ] && [ -n "$REPO_ID" ] || { echo "the console did not store the server or the repository" >&2; exit 1; }
stop_console

# The job's record closes: its status (waits for the count of closed
# backup records to pass $1).
closed_count() { "${PSQL[@]}" -c "SELECT count(*) FROM operation_jobs WHERE kind = 'backup' AND status <> 'running'"; }
wait_closed() {
  for _ in $(seq 1 72000); do
    [ "$(closed_count)" -gt "$1" ] && break
    sleep 0.05
  done
  "${PSQL[@]}" -c "SELECT status FROM operation_jobs WHERE kind = 'backup' AND status <> 'running'
    ORDER BY finished_at DESC NULLS LAST LIMIT 1"
}
ours() {  # ours -> "whole_seconds=... run_seconds=... bytes=..." (the preset as stored)
  rm -rf "${WORK:?}/repo/"*
  local t0 t1 t2 before status file
  before="$(closed_count)"
  t0="$(now)"
  start_console
  sign_in
  t1="$(now)"
  post --data-urlencode database="$DB" --data-urlencode server_id="$SERVER_ID" "$URL/backup"
  status="$(wait_closed "$before")"
  t2="$(now)"
  stop_console
  [ "$status" = ok ] || { echo "the console's backup ended $status:" >&2; tail -5 "$WORK/console/server.log" >&2; exit 1; }
  file="$(find "$WORK/repo" -name '*.ozk' -type f | head -1)"
  echo "whole_seconds=$(elapsed "$t0" "$t2") run_seconds=$(elapsed "$t1" "$t2") bytes=$(stat -c %s "$file")"
}
KEY_HEX="$(openssl rand -hex 32)"
IV_HEX="$(openssl rand -hex 16)"
block_size() {  # the console's XZ block: half the preset's dictionary, at least 1 MiB
  local dict=(262144 1048576 2097152 4194304 4194304 8388608 8388608 16777216 33554432 67108864)
  local half=$(( dict[$1] / 2 ))
  echo $(( half > 1048576 ? half : 1048576 ))
}
pipe() {  # pipe PRESET -> "whole_seconds=... bytes=..."
  local t0 t1
  t0="$(now)"
  bash -c 'set -o pipefail
    mariadb-dump --no-defaults -h 127.0.0.1 -P "$1" -u root --single-transaction --routines --triggers --events -- "$2" |
      xz "-T$3" "-$4" "--block-size=$5" -c | openssl enc -aes-256-ctr -K "$6" -iv "$7" > "$8"' \
    pipe "$M_PORT" "$DB" "$N" "$1" "$(block_size "$1")" "$KEY_HEX" "$IV_HEX" "$WORK/pipe.enc"
  t1="$(now)"
  echo "whole_seconds=$(elapsed "$t0" "$t1") bytes=$(stat -c %s "$WORK/pipe.enc")"
}
field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" <<<"$2" | head -1; }
median() {  # median FIELD LINE...: the line with the median FIELD (the lower middle of an even count)
  local key=$1 line
  shift
  for line in "$@"; do echo "$(field "$key" "$line") $line"; done | sort -n -k1,1 |
    sed -n "$(( ($# + 1) / 2 ))p" | cut -d' ' -f2-
}

echo "load before: $(loadavg), $(nproc) processors; $N workers"
for P in $PRESETS; do
  # The preset and the workers, as the settings page stores them.
  start_console
  sign_in
  post --data-urlencode active_db_server_id="$SERVER_ID" --data-urlencode active_repository_id="$REPO_ID" \
    --data-urlencode ozk_compression_level="$P" --data-urlencode ozk_compression_workers="$N" "$URL/settings_update"
  stop_console
  ours_runs=(); pipe_runs=()
  for ((i = 0; i < REPEAT; i++)); do
    l0="$(loadavg)"; h="$(pipe "$P")"; l1="$(loadavg)"
    echo "  preset $P run $((i + 1)) pipe: $(field whole_seconds "$h")s (load $l0 -> $l1)"
    pipe_runs+=("$h")
    l0="$(loadavg)"; o="$(ours)"; l1="$(loadavg)"
    echo "  preset $P run $((i + 1)) ours: $(field whole_seconds "$o")s whole, $(field run_seconds "$o")s from the request (load $l0 -> $l1)"
    ours_runs+=("$o")
  done
  ours_mid="$(median whole_seconds "${ours_runs[@]}")"; pipe_mid="$(median whole_seconds "${pipe_runs[@]}")"
  run_mid="$(median run_seconds "${ours_runs[@]}")"
  ow="$(field whole_seconds "$ours_mid")"; orun="$(field run_seconds "$run_mid")"; hw="$(field whole_seconds "$pipe_mid")"
  echo "preset $P ours: ${ow}s whole, ${orun}s from the request (medians of $REPEAT), $(field bytes "$ours_mid") bytes"
  echo "preset $P pipe: ${hw}s (median of $REPEAT), $(field bytes "$pipe_mid") bytes"
  echo "preset $P ratio ours / pipe: $(awk -v a="$ow" -v b="$hw" 'BEGIN { printf "%.3f", a / b }') whole," \
    "$(awk -v a="$orun" -v b="$hw" 'BEGIN { printf "%.3f", a / b }') from the request (goal <= 1.00)"
done
echo "load after: $(loadavg)"

# ---- Both outputs checked ----
openssl enc -d -aes-256-ctr -K "$KEY_HEX" -iv "$IV_HEX" -in "$WORK/pipe.enc" | xz -dc | grep -av '^-- Dump completed on' \
  > "$WORK/pipe.sql"
if cmp -s "$WORK/pipe.sql" <(grep -av '^-- Dump completed' "$WORK/reference.sql"); then
  echo "pipe output: decrypted and decompressed, equals the plain dump"
else
  echo "pipe output: differs from the plain dump" >&2; exit 1
fi
rm -f "$WORK/pipe.sql" "$WORK/pipe.enc"
file="$(basename "$(find "$WORK/repo" -name '*.ozk' -type f | head -1)")"
before="$("${PSQL[@]}" -c "SELECT count(*) FROM operation_jobs WHERE kind = 'restore' AND status <> 'running'")"
start_console
sign_in
post --data-urlencode database="$DB" --data-urlencode backup_file="$file" --data-urlencode server_id="$SERVER_ID" \
  --data-urlencode repository_id="$REPO_ID" --data-urlencode target_db="${DB}_copy" \
  --data-urlencode send_email_report=0 "$URL/restore"
for _ in $(seq 1 72000); do
  [ "$("${PSQL[@]}" -c "SELECT count(*) FROM operation_jobs WHERE kind = 'restore' AND status <> 'running'")" -gt "$before" ] && break
  sleep 0.1
done
stop_console
restored="$("${PSQL[@]}" -c "SELECT status FROM operation_jobs WHERE kind = 'restore' ORDER BY finished_at DESC NULLS LAST LIMIT 1")"
[ "$restored" = ok ] || { echo "the console's restore ended $restored" >&2; exit 1; }
if [ "$(source_state "${DB}_copy")" = "$SOURCE_STATE" ]; then
  echo "console output: $file restored through the console, tables, routine and trigger equal the source"
else
  echo "console output: the restore of $file differs from the source" >&2; exit 1
fi
