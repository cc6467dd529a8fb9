#!/usr/bin/env bash
# Compares a whole backup run with the pipe a user would type for the same work.
#
#   bench/backup_compare.sh [N]     N workers and a database of about N x 150 MiB of dump (default 4)
#
# Builds backup_bench and ozk_bench in Release (build/bench), starts a private
# PostgreSQL 15 cluster (own folder, own socket, trust authentication), loads
# a seeded pg_dump-style dump of QV_BENCH_MIB MiB (default N x 150) into a
# database with psql, then times, alternating, QV_BENCH_REPEAT runs (default
# 3) of each side and keeps the median wall time of each:
#   ours:  backup_bench as a whole process: its start, the application
#          database it makes and sets up, run_backup into a local-folder
#          repository (ozk_compression_workers N, preset P) with the
#          repository-usage refresh the run starts, and its end
#   pipe:  pg_dump | xz -T<N> -<P> --block-size=<our block size> | openssl enc -aes-256-ctr
#          as one pipe, its wall time (enc has no GCM; CTR costs the same per byte)
# for each preset of QV_BENCH_PRESETS (default "1 6"), and prints both, the
# ratio of the whole times (goal: at most 1.00) and of the run alone, the
# peak memory (ours with pg_dump; the pipe's largest process) and the load
# before and after each run. Both outputs are checked after each timed run
# (untimed): each must hold the whole dump (its last line that of a complete
# pg_dump) and both the same number of SQL bytes; a run that fails the check
# ends the bench with an error.
# With QV_BENCH_FLAT=1 (default) a second database of twice the size is
# loaded and ours is timed on it too, to show that the peak memory stays flat
# (goal: within 10 %).
# Environment: QV_BENCH_WORK (scratch folder, default build/bench/backup-work),
# QV_BENCH_REPEAT, QV_BENCH_PRESETS, QV_BENCH_MIB, QV_BENCH_SEED (default 1),
# QV_BENCH_FLAT, QV_BENCH_BIN (a folder holding backup_bench and ozk_bench
# to time instead of building them).
set -euo pipefail
# shellcheck source=bench/load_dump.sh
. "$(dirname "${BASH_SOURCE[0]}")/load_dump.sh"

N="${1:-4}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/bench"
WORK="${QV_BENCH_WORK:-$BUILD/backup-work}"
SEED="${QV_BENCH_SEED:-1}"
REPEAT="${QV_BENCH_REPEAT:-3}"
MIB="${QV_BENCH_MIB:-$((N * 150))}"
PRESETS="${QV_BENCH_PRESETS:-1 6}"
FLAT="${QV_BENCH_FLAT:-1}"
PGBIN="${QV_BENCH_PGBIN:-/usr/lib/postgresql/15/bin}"

for tool in xz openssl psql pg_dump; do command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done

if [ -z "${QV_BENCH_BIN:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=OFF \
    -DQV_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j "${QV_BENCH_JOBS:-4}" --target backup_bench ozk_bench >/dev/null
fi
BIN="${QV_BENCH_BIN:-$BUILD/bench}"
BENCH="$BIN/ozk_bench"
BACKUP="$BIN/backup_bench"

rm -rf "$WORK"
mkdir -p "$WORK/sock"
PGDATA="$WORK/pgdata"
PORT=$(( 20000 + RANDOM % 20000 ))
# PostgreSQL refuses to run as root: the cluster then belongs to "postgres".
AS=()
if [ "$(id -u)" = 0 ]; then AS=(runuser -u postgres --); chown postgres "$WORK" "$WORK/sock"; fi
"${AS[@]}" "$PGBIN/initdb" -D "$PGDATA" -U postgres -A trust -E UTF8 >/dev/null
"${AS[@]}" "$PGBIN/pg_ctl" -D "$PGDATA" -l "$PGDATA/pg.log" -w \
  -o "-p $PORT -k $WORK/sock -c listen_addresses='' -c fsync=off -c max_wal_size=4GB" start >/dev/null
cleanup() {
  "${AS[@]}" "$PGBIN/pg_ctl" -D "$PGDATA" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
PSQL=(psql -X -q -h "$WORK/sock" -p "$PORT" -U postgres -v ON_ERROR_STOP=1)

load() {  # load NAME MIB
  bench_load_dump "$1" "$(( $2 * 1048576 ))"
  echo "database $1: $("${PSQL[@]}" -d "$1" -Atc "SELECT pg_size_pretty(pg_database_size('$1'))")"
}
echo "Loading ${MIB} MiB (seed $SEED)..."
load bench_n "$MIB"
[ "$FLAT" = 1 ] && load bench_2n "$((2 * MIB))"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

field() { sed -n "s/.*[^_]$1=\([0-9.]*\).*/\1/p;s/^$1=\([0-9.]*\).*/\1/p" <<<"$2" | head -1; }
# median LINE...: the line with the median wall time (the lower middle one of an even count)
median() {
  local line
  for line in "$@"; do echo "$(field wall_seconds "$line") $line"; done | sort -n -k1,1 |
    sed -n "$(( ($# + 1) / 2 ))p" | cut -d' ' -f2-
}
ours() {  # ours DB PRESET -> "<the run's line> process_seconds=..." (the whole process's wall time)
  local r
  rm -rf "$WORK/app"
  r="$(QUORV_BENCH_PGPASSWORD="" "$BENCH" --time-to "$WORK/ours.out" -- "$BACKUP" --host "$WORK/sock" --port "$PORT" \
    --user postgres --db "$1" --work "$WORK/app" --workers "$N" --preset "$2")"
  echo "$(cat "$WORK/ours.out") process_seconds=$(field wall_seconds "$r")"
  rm -f "$WORK/ours.out"
}
KEY_HEX="$(openssl rand -hex 32)"
IV_HEX="$(openssl rand -hex 16)"
pipe() {  # pipe PRESET -> "wall_seconds=... peak_rss_mib=... bytes=..."
  local r
  r="$("$BENCH" --time-to "$WORK/pipe.enc" -- bash -c 'set -o pipefail
    pg_dump -h "$1" -p "$2" -U postgres -d bench_n | xz "-T$3" "-$4" "--block-size=$5" -c |
      openssl enc -aes-256-ctr -K "$6" -iv "$7"' pipe "$WORK/sock" "$PORT" "$N" "$1" "$("$BENCH" --block-size "$1")" \
    "$KEY_HEX" "$IV_HEX")"
  # The pipe's output read back (untimed): the SQL it holds and how it ends.
  local sql_bytes complete
  sql_bytes="$(openssl enc -d -aes-256-ctr -K "$KEY_HEX" -iv "$IV_HEX" <"$WORK/pipe.enc" | xz -dc | wc -c)"
  complete=0
  openssl enc -d -aes-256-ctr -K "$KEY_HEX" -iv "$IV_HEX" <"$WORK/pipe.enc" | xz -dc | tail -c 4096 |
    grep -q -- '-- PostgreSQL database dump complete' && complete=1
  echo "$r bytes=$(stat -c %s "$WORK/pipe.enc") sql_bytes=$sql_bytes dump_complete=$complete"
  rm -f "$WORK/pipe.enc"
}
check() {  # check OURS_LINE PIPE_LINE: both hold the whole dump, of one size
  if [ "$(field dump_complete "$1")" != 1 ] || [ "$(field dump_complete "$2")" != 1 ]; then
    echo "an output does not hold a whole dump: ours [$1] pipe [$2]" >&2
    exit 1
  fi
  if [ "$(field sql_bytes "$1")" != "$(field sql_bytes "$2")" ]; then
    echo "the outputs differ: ours holds $(field sql_bytes "$1") SQL bytes, the pipe $(field sql_bytes "$2")" >&2
    exit 1
  fi
}

for P in $PRESETS; do
  ours_runs=(); pipe_runs=()
  for ((i = 0; i < REPEAT; i++)); do
    l0="$(loadavg)"; h="$(pipe "$P")"; l1="$(loadavg)"
    echo "  preset $P run $((i + 1)) pipe: $(field wall_seconds "$h")s (load $l0 -> $l1)"
    pipe_runs+=("$h")
    l0="$(loadavg)"; o="$(ours bench_n "$P")"; l1="$(loadavg)"
    echo "  preset $P run $((i + 1)) ours: $(field process_seconds "$o")s whole, $(field wall_seconds "$o")s run (load $l0 -> $l1)"
    check "$o" "$h"
    ours_runs+=("$(sed 's/\bwall_seconds=/run_seconds=/; s/process_seconds=/wall_seconds=/' <<<"$o")")
  done
  ours_mid="$(median "${ours_runs[@]}")"; pipe_mid="$(median "${pipe_runs[@]}")"
  ow="$(field wall_seconds "$ours_mid")"; orun="$(field run_seconds "$ours_mid")"; hw="$(field wall_seconds "$pipe_mid")"
  omem="$(awk -v a="$(field peak_rss_mib "$ours_mid")" -v b="$(field child_peak_rss_mib "$ours_mid")" 'BEGIN { printf "%.1f", a + b }')"
  echo "preset $P ours: ${ow}s whole process (median of $REPEAT; the run alone ${orun}s), ${omem} MiB peak (with pg_dump), $(field archive_bytes "$ours_mid") bytes, $(field sql_bytes "$ours_mid") SQL bytes checked"
  echo "preset $P pipe: ${hw}s wall (median of $REPEAT), $(field peak_rss_mib "$pipe_mid") MiB peak (largest process), $(field bytes "$pipe_mid") bytes, $(field sql_bytes "$pipe_mid") SQL bytes checked"
  echo "preset $P ratio ours / pipe: $(awk -v a="$ow" -v b="$hw" 'BEGIN { printf "%.3f", a / b }') whole (goal <= 1.00), $(awk -v a="$orun" -v b="$hw" 'BEGIN { printf "%.3f", a / b }') the run alone"
  if [ "$FLAT" = 1 ]; then
    big="$(ours bench_2n "$P")"
    bmem="$(awk -v a="$(field peak_rss_mib "$big")" -v b="$(field child_peak_rss_mib "$big")" 'BEGIN { printf "%.1f", a + b }')"
    echo "preset $P ours on twice the size: $(field process_seconds "$big")s whole, ${bmem} MiB peak; memory 2x / 1x: $(awk -v a="$bmem" -v b="$omem" 'BEGIN { printf "%.3f", a / b }') (goal <= 1.10)"
  fi
done
echo "load after: $(loadavg)"
