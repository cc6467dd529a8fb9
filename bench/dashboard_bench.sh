#!/usr/bin/env bash
# Times the dashboard, the charts page and the charts data over a repository of
# 10,000 backups (50 databases x 200 days, metrics for half), and the chart
# cache's full rebuild at 2,500, 5,000 and 10,000 backups (time and peak memory
# per doubling, goal at most 2.2x).
#
#   bench/dashboard_bench.sh
#
# Builds dashboard_bench in Release (build/bench), starts a private
# PostgreSQL 15 cluster in a scratch folder (as the postgres user when run
# as root), runs the bench against it and stops the cluster whatever the
# outcome. Prints p50 and p99 of each timing; the goal is p99 under 50 ms.
# The routes are served in process over loopback HTTP (the program's router
# and HTTP layer) with TCP_NODELAY on the client, as browsers send.
# Environment: QV_BENCH_WORK (scratch folder, default build/bench/dashboard),
# QV_BENCH_REQUESTS (default 300), QV_PG_BIN (default
# /usr/lib/postgresql/15/bin), QV_BENCH_KEEP=1 keeps the scratch folder.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/bench"
WORK="${QV_BENCH_WORK:-$BUILD/dashboard}"
PG_BIN="${QV_PG_BIN:-/usr/lib/postgresql/15/bin}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=OFF \
  -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target dashboard_bench -j4 >/dev/null
BENCH="$BUILD/bench/dashboard_bench"

rm -rf "$WORK"
mkdir -p "$WORK/pg"
PASSWORD="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s\n' "$PASSWORD" > "$WORK/pg/pwfile"
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
as_pg() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
if [ "$(id -u)" = 0 ]; then chown -R postgres "$WORK/pg"; fi
as_pg "$PG_BIN/initdb" -D "$WORK/pg/data" -U postgres -A scram-sha-256 --pwfile="$WORK/pg/pwfile" >/dev/null
mkdir -p "$WORK/pg/sock" && { [ "$(id -u)" = 0 ] && chown postgres "$WORK/pg/sock" || true; }
stop() {
  as_pg "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -m fast stop >/dev/null 2>&1 || true
  [ "${QV_BENCH_KEEP:-0}" = 1 ] || rm -rf "$WORK"
}
trap stop EXIT
as_pg "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -l "$WORK/pg/log" -w \
  -o "-p $PORT -k $WORK/pg/sock -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null

QV_BENCH_PG_HOST=127.0.0.1 QV_BENCH_PG_PORT="$PORT" QV_BENCH_PG_PASSWORD="$PASSWORD" QV_BENCH_WORK="$WORK/run" \
  "$BENCH"
