# Sourced by the benchmarks: a private PostgreSQL 15 cluster in a scratch
# folder (run as the postgres user when the bench runs as root), with a
# password of its own, fsync off, on a free loopback port.
#
#   private_pg_start DIR   makes and starts the cluster; sets PG_PORT and PG_PASSWORD
#   private_pg_stop DIR    stops it (nothing when it does not run)
#
# QV_PG_BIN names the server programs (default /usr/lib/postgresql/15/bin).
PG_BIN="${QV_PG_BIN:-/usr/lib/postgresql/15/bin}"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

private_pg_start() {
  local dir=$1
  mkdir -p "$dir"
  PG_PASSWORD="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  printf '%s\n' "$PG_PASSWORD" > "$dir/pwfile"
  PG_PORT="$(free_port)"
  if [ "$(id -u)" = 0 ]; then chown -R postgres "$dir"; fi
  as_pg "$PG_BIN/initdb" -D "$dir/data" -U postgres -A scram-sha-256 --pwfile="$dir/pwfile" >/dev/null
  as_pg mkdir -p "$dir/sock"
  as_pg "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/log" -w \
    -o "-p $PG_PORT -k $dir/sock -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null
}

private_pg_stop() { as_pg "$PG_BIN/pg_ctl" -D "$1/data" -m fast stop >/dev/null 2>&1 || true; }
