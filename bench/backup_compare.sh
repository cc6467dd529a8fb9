#!/usr/bin/env bash
# Compares a whole backup run with the same work done by hand.
#
#   bench/backup_compare.sh [N]     N workers and a database of about N x 150 MiB of dump (default 4)
#
# Builds backup_bench and ozk_bench in Release (build/bench), starts a private
# PostgreSQL 15 cluster (own folder, own socket, trust authentication), loads
# a seeded pg_dump-style dump of N x 150 MiB into a database with psql, then
# times in one run, alternating, best of QV_BENCH_REPEAT (default 2) each:
#   ours:       backup_bench (run_backup into a local-folder repository,
#               ozk_compression_workers N, preset P)
#   hand-made:  pg_dump to a file, xz -T<N> -<P> -c, openssl enc -aes-256-ctr
#               (enc has no GCM; CTR costs the same per byte), walls summed
# for each preset of QV_BENCH_PRESETS (default "1 6"), and prints both, the
# ratio (goal: at most 1.15) and the peak memory (ours with pg_dump).
# With QV_BENCH_FLAT=1 (default) a second database of 2N pieces is loaded and
# ours is timed on it too, to show that the peak memory stays flat (goal:
# within 10 %).
# Environment: QV_BENCH_WORK (scratch folder, default build/bench/backup-work),
# QV_BENCH_REPEAT, QV_BENCH_PRESETS, QV_BENCH_SEED (default 1), QV_BENCH_FLAT.
set -euo pipefail
# shellcheck source=bench/load_dump.sh
. "$(dirname "${BASH_SOURCE[0]}")/load_dump.sh"

N="${1:-4}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/bench"
WORK="${QV_BENCH_WORK:-$BUILD/backup-work}"
SEED="${QV_BENCH_SEED:-1}"
REPEAT="${QV_BENCH_REPEAT:-2}"
PRESETS="${QV_BENCH_PRESETS:-1 6}"
FLAT="${QV_BENCH_FLAT:-1}"
PGBIN="${QV_BENCH_PGBIN:-/usr/lib/postgresql/15/bin}"

for tool in xz openssl psql pg_dump; do command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=OFF \
  -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${QV_BENCH_JOBS:-4}" --target backup_bench ozk_bench >/dev/null
BENCH="$BUILD/bench/ozk_bench"
BACKUP="$BUILD/bench/backup_bench"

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

load() {  # load NAME PIECES
  bench_load_dump "$1" "$(( $2 * 157286400 ))"
  echo "database $1: $("${PSQL[@]}" -d "$1" -Atc "SELECT pg_size_pretty(pg_database_size('$1'))")"
}
echo "Loading ${N} x 150 MiB (seed $SEED)..."
load bench_n "$N"
[ "$FLAT" = 1 ] && load bench_2n "$((2 * N))"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"

field() { sed -n "s/.*[^_]$1=\([0-9.]*\).*/\1/p;s/^$1=\([0-9.]*\).*/\1/p" <<<"$2" | head -1; }
sum() { awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN { printf "%.3f", a + b + c }'; }
maxof() { awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN { m = a; if (b > m) m = b; if (c > m) m = c; printf "%.1f", m }'; }
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b < a) }'; }
ours() {  # ours DB PRESET -> line
  rm -rf "$WORK/app"
  QUORV_BENCH_PGPASSWORD="" "$BACKUP" --host "$WORK/sock" --port "$PORT" --user postgres --db "$1" --work "$WORK/app" \
    --workers "$N" --preset "$2"
}
KEY_HEX="$(openssl rand -hex 32)"
IV_HEX="$(openssl rand -hex 16)"
hand() {  # hand PRESET -> "wall_seconds=... peak_rss_mib=..."
  local d x e
  d="$("$BENCH" --time-to "$WORK/hand.sql" -- pg_dump -h "$WORK/sock" -p "$PORT" -U postgres -d bench_n)"
  x="$("$BENCH" --time-to "$WORK/hand.xz" -- xz "-T$N" "-$1" -c "$WORK/hand.sql")"
  e="$("$BENCH" --time-to "$WORK/hand.enc" -- openssl enc -aes-256-ctr -K "$KEY_HEX" -iv "$IV_HEX" -in "$WORK/hand.xz")"
  echo "wall_seconds=$(sum "$(field wall_seconds "$d")" "$(field wall_seconds "$x")" "$(field wall_seconds "$e")") peak_rss_mib=$(maxof "$(field peak_rss_mib "$d")" "$(field peak_rss_mib "$x")" "$(field peak_rss_mib "$e")") bytes=$(stat -c %s "$WORK/hand.enc")"
  rm -f "$WORK/hand.sql" "$WORK/hand.xz" "$WORK/hand.enc"
}

for P in $PRESETS; do
  ours_best=""; hand_best=""
  for ((i = 0; i < REPEAT; i++)); do
    h="$(hand "$P")"
    if [ -z "$hand_best" ] || smaller "$(field wall_seconds "$hand_best")" "$(field wall_seconds "$h")"; then hand_best="$h"; fi
    o="$(ours bench_n "$P")"
    if [ -z "$ours_best" ] || smaller "$(field wall_seconds "$ours_best")" "$(field wall_seconds "$o")"; then ours_best="$o"; fi
  done
  ow="$(field wall_seconds "$ours_best")"; hw="$(field wall_seconds "$hand_best")"
  omem="$(awk -v a="$(field peak_rss_mib "$ours_best")" -v b="$(field child_peak_rss_mib "$ours_best")" 'BEGIN { printf "%.1f", a + b }')"
  echo "preset $P ours:      ${ow}s wall, ${omem} MiB peak (with pg_dump), $(field archive_bytes "$ours_best") bytes"
  echo "preset $P hand-made: ${hw}s wall, $(field peak_rss_mib "$hand_best") MiB peak (largest step), $(field bytes "$hand_best") bytes"
  echo "preset $P ratio ours / hand-made: $(awk -v a="$ow" -v b="$hw" 'BEGIN { printf "%.3f", a / b }') (goal <= 1.15)"
  if [ "$FLAT" = 1 ]; then
    big="$(ours bench_2n "$P")"
    bmem="$(awk -v a="$(field peak_rss_mib "$big")" -v b="$(field child_peak_rss_mib "$big")" 'BEGIN { printf "%.1f", a + b }')"
    echo "preset $P ours on 2N: $(field wall_seconds "$big")s wall, ${bmem} MiB peak; memory 2N / N: $(awk -v a="$bmem" -v b="$omem" 'BEGIN { printf "%.3f", a / b }') (goal <= 1.10)"
  fi
done
