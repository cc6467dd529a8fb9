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
# shellcheck source=private_pg.sh
. "$ROOT/bench/private_pg.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=OFF \
  -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target dashboard_bench -j4 >/dev/null
BENCH="$BUILD/bench/dashboard_bench"

rm -rf "$WORK"
stop() {
  private_pg_stop "$WORK/pg"
  [ "${QV_BENCH_KEEP:-0}" = 1 ] || rm -rf "$WORK"
}
trap stop EXIT
private_pg_start "$WORK/pg"

QV_BENCH_PG_HOST=127.0.0.1 QV_BENCH_PG_PORT="$PG_PORT" QV_BENCH_PG_PASSWORD="$PG_PASSWORD" QV_BENCH_WORK="$WORK/run" \
  "$BENCH"
