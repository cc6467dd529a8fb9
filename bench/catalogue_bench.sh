#!/usr/bin/env bash
# Times the catalogue API and the backup listing over a repository of
# BACKUPS backups (default 10,000: databases of 200 names each, plus other
# files), after checking that the catalogue's index answers as a walk does.
#
#   bench/catalogue_bench.sh [BACKUPS]
#
# Builds catalogue_bench in Release (build/bench), starts a private
# PostgreSQL 15 cluster in a scratch folder (as the postgres user when run
# as root), runs the bench against it and stops the cluster whatever the
# outcome. Prints p50 and p99 of each timing; the goal is p99 under 50 ms.
# The routes are served in process over loopback HTTP (the program's router
# and HTTP layer), once as the program serves and once with TCP_NODELAY.
# Environment: QV_BENCH_WORK (scratch folder, default build/bench/catalogue),
# QV_BENCH_REQUESTS (default 300), QV_PG_BIN (default
# /usr/lib/postgresql/15/bin), QV_BENCH_KEEP=1 keeps the scratch folder.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/bench"
WORK="${QV_BENCH_WORK:-$BUILD/catalogue}"
# shellcheck source=private_pg.sh
. "$ROOT/bench/private_pg.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=OFF \
  -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target catalogue_bench -j4 >/dev/null
BENCH="$BUILD/bench/catalogue_bench"

rm -rf "$WORK"
stop() {
  private_pg_stop "$WORK/pg"
  [ "${QV_BENCH_KEEP:-0}" = 1 ] || rm -rf "$WORK"
}
trap stop EXIT
private_pg_start "$WORK/pg"

QV_BENCH_BACKUPS="${1:-10000}" QV_BENCH_PG_HOST=127.0.0.1 QV_BENCH_PG_PORT="$PG_PORT" QV_BENCH_PG_PASSWORD="$PG_PASSWORD" QV_BENCH_WORK="$WORK/run" \
  "$BENCH"
