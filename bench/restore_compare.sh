#!/usr/bin/env bash
# Compares a whole restore run with the same SQL restored by hand.
#
#   bench/restore_compare.sh [SIZE_MIB...]    database sizes in MiB of dump (default "300 1024")
#
# Builds restore_bench and ozk_bench in Release (build/bench), starts a
# private PostgreSQL 15 cluster, and for each size loads a seeded dump of
# about SIZE MiB into a source database, dumps it with pg_dump to SQL, makes
# the console's archive of that SQL (ozk_bench --create, QV_BENCH_WORKERS
# workers, preset QV_BENCH_PRESET) and dump.sql.xz of the same SQL
# (xz -T<workers> -<preset>), then times alternately, QV_BENCH_REPEAT times
# (default 3), each into a new database:
#   ours:       restore_bench (run_restore of the archive as the console runs
#               it: psql choice, staging, decoding, drop and create, psql,
#               inventory, report, audit entry, history), with its peak memory
#   import:     psql -v ON_ERROR_STOP=1 -f dump.sql (the plain SQL: the import
#               alone, the limit of any restore)
#   hand-made:  xz -dc dump.sql.xz | psql -v ON_ERROR_STOP=1
# (the last two after a plain CREATE DATABASE, not timed) and prints the
# medians, the ratios (goals: at most 1.10 against the import, at most 1.00
# against the hand-made path), the console's peak memory (goal: under 64 MiB
# and the same at every size), the load before and after, and whether each
# restored database equals the source (row counts and a checksum of every
# table).
# Environment: QV_BENCH_WORK (scratch folder, default build/bench/restore-work),
# QV_BENCH_REPEAT, QV_BENCH_PRESET (default 6), QV_BENCH_WORKERS (default
# processors - 1), QV_BENCH_SEED (default 1), QV_BENCH_JOBS (build jobs, 4),
# QV_BENCH_BIN (a folder holding restore_bench and ozk_bench to time instead
# of building them).
set -euo pipefail
# shellcheck source=bench/load_dump.sh
. "$(dirname "${BASH_SOURCE[0]}")/load_dump.sh"

SIZES="${*:-300 1024}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/bench"
WORK="${QV_BENCH_WORK:-$BUILD/restore-work}"
SEED="${QV_BENCH_SEED:-1}"
REPEAT="${QV_BENCH_REPEAT:-3}"
PRESET="${QV_BENCH_PRESET:-6}"
WORKERS="${QV_BENCH_WORKERS:-$(( $(nproc) > 2 ? $(nproc) - 1 : 2 ))}"
PG_BIN_DIR="${QV_PG_BIN:-/usr/lib/postgresql/15/bin}"

for tool in xz psql pg_dump; do command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done

if [ -z "${QV_BENCH_BIN:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=OFF \
    -DQV_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j "${QV_BENCH_JOBS:-4}" --target restore_bench ozk_bench >/dev/null
fi
BIN="${QV_BENCH_BIN:-$BUILD/bench}"
BENCH="$BIN/ozk_bench"
RESTORE="$BIN/restore_bench"

# shellcheck source=bench/private_pg.sh
. "$ROOT/bench/private_pg.sh"
rm -rf "$WORK"
mkdir -p "$WORK"
private_pg_start "$WORK/pg"
cleanup() {
  private_pg_stop "$WORK/pg"
  rm -rf "$WORK"
}
trap cleanup EXIT
export PGPASSWORD="$PG_PASSWORD"
PSQL_BIN="$PG_BIN_DIR/psql"
PSQL=("$PSQL_BIN" -X -q -h 127.0.0.1 -p "$PG_PORT" -U postgres -v ON_ERROR_STOP=1)

load() {  # load NAME MIB
  bench_load_dump "$1" "$(( $2 * 1048576 ))"
}
# One line per table: name, rows and an order-free checksum of its rows.
fingerprint() {
  local t
  for t in $("${PSQL[@]}" -d "$1" -Atc "SELECT quote_ident(schemaname) || '.' || quote_ident(tablename) FROM pg_tables
                                          WHERE schemaname NOT IN ('pg_catalog', 'information_schema') ORDER BY 1"); do
    echo "$t $("${PSQL[@]}" -d "$1" -Atc "SELECT count(*) || ' ' || coalesce(sum(hashtext(x::text)::bigint), 0) FROM $t x")"
  done
}
field() { sed -n "s/.*[^_]$1=\([0-9.]*\).*/\1/p;s/^$1=\([0-9.]*\).*/\1/p" <<<"$2" | head -1; }
median() { tr ' ' '\n' <<<"$*" | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
drop() { "${PSQL[@]}" -d postgres -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $1" >/dev/null; }

export QUORV_BENCH_KEY
QUORV_BENCH_KEY="$("$BENCH" --gen-key)"
export QUORV_BENCH_PGPASSWORD="$PG_PASSWORD"
for SIZE in $SIZES; do
  echo "== ${SIZE} MiB of generated dump (seed $SEED), preset $PRESET, $WORKERS workers"
  load bench_src "$SIZE"
  echo "database: $("${PSQL[@]}" -d bench_src -Atc "SELECT pg_size_pretty(pg_database_size('bench_src'))")"
  "$PG_BIN_DIR/pg_dump" -h 127.0.0.1 -p "$PG_PORT" -U postgres -f "$WORK/dump.sql" bench_src
  echo "SQL: $(( $(stat -c %s "$WORK/dump.sql") / 1048576 )) MiB"
  QUORV_BENCH_KEY="$QUORV_BENCH_KEY" "$BENCH" --create "$WORK/dump.sql" "$WORK/bench_src.ozk" --workers "$WORKERS" \
    --preset "$PRESET" >/dev/null
  xz "-T$WORKERS" "-$PRESET" -c "$WORK/dump.sql" > "$WORK/dump.sql.xz"
  want="$(fingerprint bench_src)"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
  ours_walls=""; plain_walls=""; hand_walls=""; ours_mem=""; equal="yes"
  for ((i = 0; i < REPEAT; i++)); do
    drop bench_ours
    o="$("$RESTORE" --host 127.0.0.1 --port "$PG_PORT" --user postgres --archive "$WORK/bench_src.ozk" \
          --target bench_ours --work "$WORK/app")"
    ours_walls+=" $(field wall_seconds "$o")"
    ours_mem+=" $(field peak_rss_mib "$o")"
    [ "$(fingerprint bench_ours)" = "$want" ] || equal="no (ours, run $((i + 1)))"
    drop bench_ours
    drop bench_plain
    "${PSQL[@]}" -d postgres -c "CREATE DATABASE bench_plain" >/dev/null
    p="$("$BENCH" --time-to /dev/null -- "$PSQL_BIN" -X -q -h 127.0.0.1 -p "$PG_PORT" -U postgres -v ON_ERROR_STOP=1 \
          -d bench_plain -f "$WORK/dump.sql")"
    plain_walls+=" $(field wall_seconds "$p")"
    [ "$(fingerprint bench_plain)" = "$want" ] || equal="no (import, run $((i + 1)))"
    drop bench_plain
    drop bench_hand
    "${PSQL[@]}" -d postgres -c "CREATE DATABASE bench_hand" >/dev/null
    h="$("$BENCH" --time-to /dev/null -- sh -c "xz -dc '$WORK/dump.sql.xz' | '$PSQL_BIN' -X -q -h 127.0.0.1 -p $PG_PORT -U postgres -v ON_ERROR_STOP=1 -d bench_hand >/dev/null")"
    hand_walls+=" $(field wall_seconds "$h")"
    [ "$(fingerprint bench_hand)" = "$want" ] || equal="no (hand-made, run $((i + 1)))"
    drop bench_hand
    echo "run $((i + 1)): ours $(field wall_seconds "$o")s ($(field peak_rss_mib "$o") MiB peak), import $(field wall_seconds "$p")s, hand-made $(field wall_seconds "$h")s"
  done
  ow="$(median $ours_walls)"; pw="$(median $plain_walls)"; hw="$(median $hand_walls)"
  echo "${SIZE} MiB ours:      ${ow}s median wall, peak $(tr ' ' '\n' <<<"$ours_mem" | grep . | sort -g | tail -1) MiB (the console alone; psql apart)"
  echo "${SIZE} MiB import:    ${pw}s median wall (psql -f of the plain SQL)"
  echo "${SIZE} MiB hand-made: ${hw}s median wall"
  echo "${SIZE} MiB ratio ours / import: $(awk -v a="$ow" -v b="$pw" 'BEGIN { printf "%.3f", a / b }') (goal <= 1.10)"
  echo "${SIZE} MiB ratio hand-made / import: $(awk -v a="$hw" -v b="$pw" 'BEGIN { printf "%.3f", a / b }')"
  echo "${SIZE} MiB ratio ours / hand-made: $(awk -v a="$ow" -v b="$hw" 'BEGIN { printf "%.3f", a / b }') (goal <= 1.00)"
  echo "${SIZE} MiB restored databases equal to the source: $equal"
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  drop bench_src
  rm -f "$WORK/bench_src.ozk" "$WORK/dump.sql.xz" "$WORK/dump.sql"
done
