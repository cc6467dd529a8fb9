#!/usr/bin/env bash
# Serves the release build against a PostgreSQL of its own database on this
# machine and runs every http_load mode against it; prints the figures.
#
#   bench/http_load.sh [MODE...]   (after: cmake --preset release && cmake --build build/release)
#
# MODE: poll flood slow limits signin bodies idleflood unsent signinflood (all
# when none is given).
#
# Needs QUORV_TEST_PG_HOST / _PORT / _PASSWORD (a PostgreSQL it may create a
# database on). Everything it starts it stops; the database is dropped.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$ROOT/build/release/quorvane"
LOAD="$ROOT/build/release/bench/http_load"
# shellcheck source=console.sh
. "$ROOT/bench/console.sh"
: "${QUORV_TEST_PG_HOST:?}" "${QUORV_TEST_PG_PORT:?}" "${QUORV_TEST_PG_PASSWORD:?}"

WORK="$(mktemp -d)"
DB="qv_http_load_$$"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export PGPASSWORD="$QUORV_TEST_PG_PASSWORD"
PSQL=(psql -h "$QUORV_TEST_PG_HOST" -p "$QUORV_TEST_PG_PORT" -U postgres -v ON_ERROR_STOP=1 -qAt)
SERVER_PID=""

cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then kill -TERM "$SERVER_PID"; wait "$SERVER_PID" || true; fi
  "${PSQL[@]}" -d postgres -c "DROP DATABASE IF EXISTS $DB WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/data"
console_start "$BIN" "$WORK" "$QUORV_TEST_PG_HOST" "$QUORV_TEST_PG_PORT" "$QUORV_TEST_PG_PASSWORD" "$DB" "$PORT"
# The schema is made by the start-up work; wait for the users table.
for _ in $(seq 1 200); do
  "${PSQL[@]}" -d "$DB" -c "SELECT 1 FROM users LIMIT 1" >/dev/null 2>&1 && break
  sleep 0.1
done
HASH=$(python3 -c "import crypt; print(crypt.crypt('Bench#User1', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=4096)))" 2>/dev/null)
"${PSQL[@]}" -d "$DB" -c "INSERT INTO users (username, password_hash, role) VALUES ('benchuser', '$HASH', 'user')" >/dev/null

echo "== release build, 8 workers, port $PORT, nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
MODES=("$@")
[ ${#MODES[@]} -eq 0 ] && MODES=(poll flood slow limits signin bodies idleflood unsent signinflood)
for mode in "${MODES[@]}"; do
  case "$mode" in
    poll) "$LOAD" "$PORT" poll --clients 200 --seconds 30 --user benchadmin --password "$ADMIN_PASSWORD" ;;
    flood) "$LOAD" "$PORT" flood --clients 32 --seconds 10 ;;
    slow) "$LOAD" "$PORT" slow --tricklers 50 --idle 1000 --seconds 15 ;;
    limits) "$LOAD" "$PORT" limits --pid "$SERVER_PID" --user benchadmin --password "$ADMIN_PASSWORD" ;;
    signin) "$LOAD" "$PORT" signin --tries 50 --user benchuser ;;
    bodies) "$LOAD" "$PORT" bodies --clients 40 --pid "$SERVER_PID" ;;
    idleflood) "$LOAD" "$PORT" idleflood --idle 10000 --seconds 10 ;;
    unsent) "$LOAD" "$PORT" unsent --clients 17 --user benchadmin --password "$ADMIN_PASSWORD" ;;
    signinflood) "$LOAD" "$PORT" signinflood --clients 1000 ;;
    single)
      COOKIE=$(curl -s -o /dev/null -D - -d "username=benchadmin&password=$ADMIN_PASSWORD" "http://127.0.0.1:$PORT/" | sed -n 's/^Set-Cookie: \([^;]*\).*/\1/p')
      for _ in 1 2 3 4 5; do curl -s -o /dev/null -w "/logs %{http_code} %{time_total}s\n" -H "Cookie: $COOKIE" "http://127.0.0.1:$PORT/logs"; done
      for _ in 1 2 3; do curl -s -o /dev/null -w "/healthz %{http_code} %{time_total}s\n" "http://127.0.0.1:$PORT/healthz"; done
      ;;
    *) echo "unknown mode $mode" >&2 ;;
  esac
done

kill -TERM "$SERVER_PID"
set +e
wait "$SERVER_PID"
STATUS=$?
set -e
SERVER_PID=""
echo "SIGTERM: exit status $STATUS"
