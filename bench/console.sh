# shellcheck shell=bash
# Sourced by the benchmarks: the console served from a scratch base folder,
# with a database of its own on a given PostgreSQL, signed in to as the
# administrator benchadmin with the password in ADMIN_PASSWORD.
#
#   console_start BIN WORK PG_HOST PG_PORT PG_PASSWORD DB PORT [NAME=VALUE...]
#       links the source tree's templates, static files and resources into
#       WORK and starts BIN there on 127.0.0.1:PORT with 8 workers and no
#       background work, the NAME=VALUE pairs added to its environment and
#       its output in WORK/server.log; sets SERVER_PID and returns once
#       /healthz answers (or after 30 s; the caller's next request tells).
ADMIN_PASSWORD="Bench#Admin1"
CONSOLE_SOURCE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

console_start() {
  local bin=$1 work=$2 pg_host=$3 pg_port=$4 pg_password=$5 db=$6 port=$7
  shift 7
  ln -s "$CONSOLE_SOURCE_ROOT/templates" "$work/templates"
  ln -s "$CONSOLE_SOURCE_ROOT/static" "$work/static"
  ln -s "$CONSOLE_SOURCE_ROOT/resources" "$work/resources"
  env -u PGPASSWORD "$@" QUORV_BASE_DIR="$work" QUORV_DATA_DIR="$work/data" QUORV_TEMP_DIR="$work/tmp" \
    QUORV_IGNORE_CONFIG_LOCAL=1 QUORV_SKIP_BACKGROUND=1 \
    QUORV_SERVER="$pg_host" QUORV_PG_PORT="$pg_port" QUORV_PGPASSWORD="$pg_password" \
    QUORV_DB_NAME="$db" QUORV_USERNAME=benchadmin QUORV_PASSWORD="$ADMIN_PASSWORD" \
    QUORV_SECRET_KEY="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
    QUORV_WAITRESS_HOST=127.0.0.1 QUORV_WAITRESS_PORT="$port" QUORV_WAITRESS_THREADS=8 \
    "$bin" >"$work/server.log" 2>&1 &
  # shellcheck disable=SC2034  # the caller stops it
  SERVER_PID=$!
  for _ in $(seq 1 300); do
    curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
}
