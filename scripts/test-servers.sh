#!/usr/bin/env bash
# Starts (or stops) the servers the integration tests talk to, all on
# loopback under one folder:
#   PostgreSQL 15 (scram), MariaDB, Samba smbd, s3rver (S3), smtp-server.
# Usage: scripts/test-servers.sh start DIR   -> writes DIR/env.sh
#        scripts/test-servers.sh stop DIR
# QV_TEST_SERVERS="pg mariadb" (any of pg, mariadb, samba, s3, smtp) starts
# only those; all of them by default.
# Each server's PID is kept in DIR/pids/<name>; stop ends them all.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CMD="${1:-}"
T="${2:-}"
[ -n "$CMD" ] && [ -n "$T" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
PGBIN=/usr/lib/postgresql/15/bin

log() { echo "[test-servers] $*" >&2; }
# A server that cannot be had: its tests skip, or under QUORV_TEST_STRICT=1
# the start fails (stopping what was started).
unavailable() {
  case "${QUORV_TEST_STRICT:-}" in
    1|true|yes|on) log "$1: its tests cannot run (QUORV_TEST_STRICT=1)"; return 1 ;;
  esac
  log "$1: its tests will skip"
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pick_port() {
  local p
  for _ in $(seq 1 200); do
    # Below the kernel's ephemeral range (32768+), where outgoing connections
    # of the tests could take a port between the check and the bind.
    p=$((20000 + RANDOM % 12000))
    if port_free "$p" && ! grep -qx "$p" "$T/ports" 2>/dev/null; then echo "$p" >> "$T/ports"; echo "$p"; return; fi
  done
  echo "no free port" >&2; return 1
}
wait_port() {
  local port=$1 name=$2
  for _ in $(seq 1 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  log "$name did not come up on port $port"; return 1
}
gen_pw() { head -c 18 /dev/urandom | base64 | tr -d '/+=' | head -c 20; }

stop_all() {
  [ -d "$T/pids" ] || return 0
  if [ -f "$T/pg/data/postmaster.pid" ]; then
    runuser -u postgres -- "$PGBIN/pg_ctl" -D "$T/pg/data" -m immediate stop >/dev/null 2>&1 || true
  fi
  for f in "$T"/pids/*; do
    [ -f "$f" ] || continue
    local pid; pid=$(cat "$f")
    kill -TERM "$pid" 2>/dev/null || true
  done
  sleep 0.3
  for f in "$T"/pids/*; do
    [ -f "$f" ] || continue
    local pid; pid=$(cat "$f")
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$f"
  done
}

start_pg() {
  local port pw
  port=$(pick_port); pw=$(gen_pw)
  install -d -o postgres "$T/pg" "$T/pg/sock"
  printf '%s\n' "$pw" > "$T/pg/pw"; chown postgres "$T/pg/pw"; chmod 600 "$T/pg/pw"
  runuser -u postgres -- "$PGBIN/initdb" -D "$T/pg/data" -U postgres --auth=scram-sha-256 \
    --pwfile="$T/pg/pw" -E UTF8 --locale=C.UTF-8 >"$T/pg/initdb.log" 2>&1
  runuser -u postgres -- "$PGBIN/pg_ctl" -D "$T/pg/data" -l "$T/pg/log" -w \
    -o "-k $T/pg/sock -c listen_addresses=127.0.0.1 -p $port -c max_connections=300" start >/dev/null
  head -1 "$T/pg/data/postmaster.pid" > "$T/pids/postgres"
  cat >> "$T/env.sh" <<EOV
QUORV_TEST_PG_HOST=127.0.0.1
QUORV_TEST_PG_PORT=$port
QUORV_TEST_PG_USER=postgres
QUORV_TEST_PG_PASSWORD=$pw
QUORV_TEST_PG_SOCKET_DIR=$T/pg/sock
EOV
  log "PostgreSQL on 127.0.0.1:$port"
}

start_mariadb() {
  command -v mariadbd >/dev/null || { unavailable "mariadbd missing (MySQL)"; return; }
  local port pw d="$T/maria"
  port=$(pick_port); pw=$(gen_pw)
  mkdir -p "$d/tmp"
  TMPDIR="$d/tmp" mariadb-install-db --no-defaults --user=root --datadir="$d/data" --skip-test-db \
    --tmpdir="$d/tmp" >"$d/install.log" 2>&1
  mariadbd --no-defaults --user=root --datadir="$d/data" --socket="$d/sock" --port="$port" \
    --bind-address=127.0.0.1 --pid-file="$d/pid" --log-error="$d/err" --skip-name-resolve \
    --tmpdir="$d/tmp" --max-connections=300 </dev/null >/dev/null 2>&1 &
  echo $! > "$T/pids/mariadb"
  for _ in $(seq 1 400); do
    mariadb-admin --no-defaults -S "$d/sock" -uroot ping >/dev/null 2>&1 && break
    sleep 0.05
  done
  mariadb --no-defaults -S "$d/sock" -uroot -e "ALTER USER 'root'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('$pw');
    CREATE USER 'root'@'127.0.0.1' IDENTIFIED BY '$pw'; GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION; FLUSH PRIVILEGES;"
  cat >> "$T/env.sh" <<EOV
QUORV_TEST_MYSQL_HOST=127.0.0.1
QUORV_TEST_MYSQL_PORT=$port
QUORV_TEST_MYSQL_USER=root
QUORV_TEST_MYSQL_PASSWORD=$pw
QUORV_TEST_MYSQL_SOCKET=$d/sock
EOV
  log "MariaDB on 127.0.0.1:$port"
}

start_samba() {
  command -v smbd >/dev/null || { unavailable "smbd missing (SMB)"; return; }
  local port pw d="$T/smb"
  port=$(pick_port); pw=$(gen_pw)
  mkdir -p "$d"/{private,lock,state,cache,pid,ncalrpc,bind-dns,log,share}
  cat > "$d/smb.conf" <<EOC
[global]
  server role = standalone server
  smb ports = $port
  interfaces = lo
  bind interfaces only = yes
  disable netbios = yes
  private dir = $d/private
  lock directory = $d/lock
  state directory = $d/state
  cache directory = $d/cache
  pid directory = $d/pid
  ncalrpc dir = $d/ncalrpc
  binddns dir = $d/bind-dns
  log file = $d/log/log.%m
  passdb backend = tdbsam:$d/private/passdb.tdb
  username map = $d/users.map
  map to guest = never
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  rpc start on demand helpers = no
[share]
  path = $d/share
  read only = no
EOC
  echo 'daemon = backupuser' > "$d/users.map"
  printf '%s\n%s\n' "$pw" "$pw" | smbpasswd -c "$d/smb.conf" -s -a daemon >/dev/null
  chown daemon "$d/share"
  chmod 0777 "$d/share"
  chmod 0755 "$d"
  smbd -F --debug-stdout -d 1 -s "$d/smb.conf" </dev/null >"$d/log/smbd.out" 2>&1 &
  echo $! > "$T/pids/smbd"
  wait_port "$port" smbd
  cat >> "$T/env.sh" <<EOV
QUORV_TEST_SMB_HOST=127.0.0.1
QUORV_TEST_SMB_PORT=$port
QUORV_TEST_SMB_SHARE=share
QUORV_TEST_SMB_USER=backupuser
QUORV_TEST_SMB_PASSWORD=$pw
QUORV_TEST_SMB_SHARE_DIR=$d/share
EOV
  log "Samba on 127.0.0.1:$port"
}

ensure_node_modules() {
  local dir="$ROOT/tests/servers"
  if [ ! -d "$dir/node_modules/s3rver" ] || [ ! -d "$dir/node_modules/smtp-server" ]; then
    (cd "$dir" && npm_config_cache="${npm_config_cache:-$T/npm-cache}" npm ci --no-audit --no-fund >/dev/null 2>&1) || {
      unavailable "npm ci failed in tests/servers (S3, SMTP)" || { stop_all; exit 1; }; return 1; }
  fi
}

start_s3() {
  local port d="$T/s3"
  port=$(pick_port)
  mkdir -p "$d"
  node --openssl-legacy-provider "$ROOT/tests/servers/node_modules/.bin/s3rver" -d "$d" -a 127.0.0.1 -p "$port" \
    --configure-bucket backups --silent </dev/null >"$T/s3.log" 2>&1 &
  echo $! > "$T/pids/s3rver"
  wait_port "$port" s3rver
  cat >> "$T/env.sh" <<EOV
QUORV_TEST_S3_ENDPOINT=http://127.0.0.1:$port
QUORV_TEST_S3_ACCESS_KEY=S3RVER
QUORV_TEST_S3_SECRET_KEY=S3RVER
QUORV_TEST_S3_BUCKET=backups
QUORV_TEST_S3_REGION=us-east-1
EOV
  log "s3rver on 127.0.0.1:$port"
}

start_smtp() {
  local d="$T/smtp" p1 p2 p3 pw
  p1=$(pick_port); p2=$(pick_port); p3=$(pick_port); pw=$(gen_pw)
  mkdir -p "$d/mail"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/key.pem" -out "$d/cert.pem" -days 30 \
    -subj /CN=127.0.0.1 -addext 'subjectAltName=IP:127.0.0.1,DNS:localhost' >/dev/null 2>&1
  cat > "$d/config.json" <<EOC
{"maildir": "$d/mail", "key": "$d/key.pem", "cert": "$d/cert.pem", "user": "qvmailer", "password": "$pw",
 "starttls_port": $p1, "tls_port": $p2, "plain_port": $p3}
EOC
  node "$ROOT/tests/servers/smtp-server.js" "$d/config.json" </dev/null >"$T/smtp.log" 2>&1 &
  echo $! > "$T/pids/smtp"
  wait_port "$p1" smtp; wait_port "$p2" smtp; wait_port "$p3" smtp
  cat >> "$T/env.sh" <<EOV
QUORV_TEST_SMTP_HOST=127.0.0.1
QUORV_TEST_SMTP_STARTTLS_PORT=$p1
QUORV_TEST_SMTP_TLS_PORT=$p2
QUORV_TEST_SMTP_PLAIN_PORT=$p3
QUORV_TEST_SMTP_USER=qvmailer
QUORV_TEST_SMTP_PASSWORD=$pw
QUORV_TEST_SMTP_CA_FILE=$d/cert.pem
QUORV_TEST_SMTP_MAILDIR=$d/mail
EOV
  log "SMTP on 127.0.0.1:$p1 (STARTTLS), $p2 (TLS), $p3 (no TLS)"
}

case "$CMD" in
  start)
    mkdir -p "$T/pids"; chmod 0755 "$T"
    : > "$T/env.sh"; : > "$T/ports"
    trap 'log "start failed; stopping what was started"; stop_all' ERR
    wanted() { [ -z "${QV_TEST_SERVERS:-}" ] || [[ " $QV_TEST_SERVERS " == *" $1 "* ]]; }
    if wanted pg; then start_pg; fi
    if wanted mariadb; then start_mariadb; fi
    if wanted samba; then start_samba; fi
    if wanted s3 || wanted smtp; then
      if ensure_node_modules; then
        if wanted s3; then start_s3; fi
        if wanted smtp; then start_smtp; fi
      fi
    fi
    trap - ERR
    ;;
  stop)
    stop_all
    ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
