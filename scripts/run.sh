#!/usr/bin/env bash
# Sets up, builds (release preset) and serves Quorvane.
#
# When no application database is configured (QUORV_SERVER unset and no
# config_local file), a private PostgreSQL cluster is created under the data
# folder on first run, started on a socket folder of its own for as long as
# the program runs, and stopped when it ends. A later run starts it whenever
# it exists, also once the setup wizard has written config_local (which then
# names that cluster). The first run opens the setup wizard in the browser;
# its database step is prefilled with the private cluster, whose password the
# page never shows (leave the field empty to use it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

scripts/deps.sh --run
scripts/build.sh release

export QUORV_BASE_DIR="${QUORV_BASE_DIR:-$ROOT}"
export QUORV_DATA_DIR="${QUORV_DATA_DIR:-$ROOT/data}"
mkdir -p "$QUORV_DATA_DIR"
PGBIN=/usr/lib/postgresql/15/bin

# The private cluster's folder (as root outside the data folder when the
# postgres account cannot reach it).
private_pg_dir() {
  if [ "$(id -u)" -eq 0 ] && ! runuser -u postgres -- test -x "$QUORV_DATA_DIR" 2>/dev/null; then
    echo "/var/lib/quorvane/$(echo -n "$QUORV_DATA_DIR" | sha256sum | cut -c1-12)/pg"
  else
    echo "$QUORV_DATA_DIR/pg"
  fi
}

private_pg() {
  local dir owner="" as=()
  dir="$(private_pg_dir)"
  if [ "$(id -u)" -eq 0 ]; then
    owner=postgres
    as=(runuser -u postgres --)
    # The server refuses to run as root; it runs as the postgres account,
    # which must be able to reach the data folder.
    if [ "$dir" != "$QUORV_DATA_DIR/pg" ]; then
      echo "The postgres account cannot reach $QUORV_DATA_DIR; keeping the database cluster in $dir" >&2
    fi
  fi
  mkdir -p "$dir"
  [ -n "$owner" ] && chown "$owner" "$dir"
  chmod 0700 "$dir"
  if [ ! -f "$dir/pw" ]; then
    (umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$dir/pw")
    [ -n "$owner" ] && chown "$owner" "$dir/pw"
  fi
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    echo "Creating the private application database cluster in $dir/data" >&2
    "${as[@]}" "$PGBIN/initdb" -D "$dir/data" -U postgres --auth=scram-sha-256 --pwfile="$dir/pw" \
      -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1
  fi
  mkdir -p "$dir/sock"; [ -n "$owner" ] && chown "$owner" "$dir/sock"
  "${as[@]}" "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
    -o "-k $dir/sock -c listen_addresses='' -p 5432" start >/dev/null
  PG_DIR="$dir"
  # Where the cluster is, for registering it as a backup source too.
  echo "Private application database cluster: socket folder $dir/sock, port 5432, user postgres, password in $dir/pw" >&2
  export QUORV_SERVER="$dir/sock"
  export QUORV_PG_PORT=5432
  export QUORV_PG_ADMIN_USER=postgres
  QUORV_PGPASSWORD="$(cat "$dir/pw")"
  export QUORV_PGPASSWORD
  PG_STOP=("${as[@]}" "$PGBIN/pg_ctl" -D "$dir/data" -m fast stop)
}

if [ -f "$(private_pg_dir)/data/PG_VERSION" ] ||
   { [ -z "${QUORV_SERVER:-}" ] && [ ! -f "$QUORV_DATA_DIR/config_local" ] && [ ! -f "$ROOT/config_local" ]; }; then
  private_pg
  trap '"${PG_STOP[@]}" >/dev/null 2>&1 || true' EXIT
fi

# The console runs as a child that this script waits for: SIGTERM, SIGINT
# and SIGHUP sent to the script are passed on to it (SIGHUP as SIGTERM), the
# private cluster is stopped only once the console has ended, and the exit
# status is the console's.
set +e
CHILD=""
STOP_SIG=""
forward() {
  STOP_SIG="$1"
  if [ -n "$CHILD" ]; then kill -"$1" "$CHILD" 2>/dev/null; fi
}
trap 'forward TERM' TERM
trap 'forward INT' INT
trap 'forward TERM' HUP
"$ROOT/build/release/quorvane" "$@" &
CHILD=$!
# A signal that came before the child's id was known.
if [ -n "$STOP_SIG" ]; then kill -"$STOP_SIG" "$CHILD" 2>/dev/null; fi
while :; do
  wait "$CHILD"
  rc=$?
  # A trapped signal interrupts the wait; the console may still be ending.
  if ! kill -0 "$CHILD" 2>/dev/null; then
    wait "$CHILD" 2>/dev/null
    last=$?
    [ "$last" -ne 127 ] && rc=$last
    break
  fi
done
trap - TERM INT HUP
exit $rc
