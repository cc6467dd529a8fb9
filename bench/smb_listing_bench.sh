#!/usr/bin/env bash
# Times the console's backup listing of one database whose folder on an SMB
# share holds BACKUPS backups (default 1,000) against smbclient doing the
# same work, both signed in before the first round:
#   console    GET /api/backup_files?server_id=..&repository_id=..&db=shop
#              of the served release build, over one kept-alive HTTP
#              connection of a signed-in administrator (the console's share
#              session opened by a first, untimed request);
#   smbclient  one smbclient process, signed in once, asked in each round
#              for the two listings the route reads: the repository's top
#              folder (where the server's folders are found) and the
#              database's folder.
#
#   bench/smb_listing_bench.sh [BACKUPS] [ROUNDS]
#   (after: cmake --preset release && cmake --build build/release --target quorvane)
#
# Each round's answers are checked: the console's names every backup, and
# smbclient's second listing holds every backup. Prints the medians of
# ROUNDS (default 15) alternating rounds and the ratio console / smbclient
# (goal: at most 1.00).
# The test servers: those named by QUORV_TEST_PG_* and QUORV_TEST_SMB_* in
# the environment, else a PostgreSQL and a Samba started
# (scripts/test-servers.sh) in a scratch folder and stopped whatever the
# outcome. Everything else it makes (the console's database, its folders,
# the share's folder) it removes.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${QV_BENCH_QUORVANE:-$ROOT/build/release/quorvane}"
# shellcheck source=console.sh
. "$ROOT/bench/console.sh"
BACKUPS="${1:-1000}"
ROUNDS="${2:-15}"
[ -x "$BIN" ] || { echo "no $BIN: cmake --preset release && cmake --build build/release --target quorvane" >&2; exit 1; }
for tool in smbclient psql curl python3; do command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done

WORK="$(mktemp -d)"
chmod 755 "$WORK"
SERVERS=""
SERVER_PID=""
DB="qv_smb_listing_$$"
FOLDER="qv-listing-bench-$$"
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then kill -TERM "$SERVER_PID"; wait "$SERVER_PID" || true; fi
  if [ -n "${QUORV_TEST_PG_HOST:-}" ]; then
    PGPASSWORD="$QUORV_TEST_PG_PASSWORD" psql -h "$QUORV_TEST_PG_HOST" -p "$QUORV_TEST_PG_PORT" -U postgres -qAt \
      -d postgres -c "DROP DATABASE IF EXISTS $DB WITH (FORCE)" >/dev/null 2>&1 || true
  fi
  [ -n "${QUORV_TEST_SMB_SHARE_DIR:-}" ] && rm -rf "${QUORV_TEST_SMB_SHARE_DIR:?}/$FOLDER"
  [ -n "$SERVERS" ] && "$ROOT/scripts/test-servers.sh" stop "$SERVERS" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

if [ -z "${QUORV_TEST_SMB_HOST:-}" ] || [ -z "${QUORV_TEST_PG_HOST:-}" ]; then
  SERVERS="$WORK/servers"
  mkdir -p "$SERVERS"
  chmod 755 "$SERVERS"
  QV_TEST_SERVERS="pg samba" "$ROOT/scripts/test-servers.sh" start "$SERVERS" >/dev/null
  set -a
  # shellcheck disable=SC1091
  . "$SERVERS/env.sh"
  set +a
fi
: "${QUORV_TEST_PG_HOST:?}" "${QUORV_TEST_PG_PORT:?}" "${QUORV_TEST_PG_PASSWORD:?}"
: "${QUORV_TEST_SMB_HOST:?}" "${QUORV_TEST_SMB_PORT:?}" "${QUORV_TEST_SMB_SHARE:?}" "${QUORV_TEST_SMB_USER:?}"
: "${QUORV_TEST_SMB_PASSWORD:?}" "${QUORV_TEST_SMB_SHARE_DIR:?}"
PSQL=(env PGPASSWORD="$QUORV_TEST_PG_PASSWORD" psql -h "$QUORV_TEST_PG_HOST" -p "$QUORV_TEST_PG_PORT" -U postgres
  -v ON_ERROR_STOP=1 -qAt)

# The console, served by the release build with a database of its own.
# libsmbclient reads ~/.smb/smb.conf: the console gets a home of its own.
mkdir -p "$WORK/data" "$WORK/home/.smb"
echo "[global]" >"$WORK/home/.smb/smb.conf"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
console_start "$BIN" "$WORK" "$QUORV_TEST_PG_HOST" "$QUORV_TEST_PG_PORT" "$QUORV_TEST_PG_PASSWORD" "$DB" "$PORT" \
  HOME="$WORK/home"
for _ in $(seq 1 300); do "${PSQL[@]}" -d "$DB" -c "SELECT 1 FROM users LIMIT 1" >/dev/null 2>&1 && break; sleep 0.1; done

# The server whose folder holds the backups, and the backups: files of a
# realistic size need not be real archives, the names are what is listed.
SID=$("${PSQL[@]}" -d "$DB" -c \
  "INSERT INTO db_servers (name, engine, host, port, username) VALUES ('PG', 'postgres', '127.0.0.1', 5432, 'postgres') RETURNING id" |
  head -1)
DIR="$QUORV_TEST_SMB_SHARE_DIR/$FOLDER/server_${SID}_PG/shop"
mkdir -p "$DIR"
chmod 777 "$QUORV_TEST_SMB_SHARE_DIR/$FOLDER" "$(dirname "$DIR")" "$DIR"
python3 - "$DIR" "$BACKUPS" <<'EOF'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
body = b"x" * 4096
for i in range(n):
    name = "shop_2026-%02d-%02d_%02d-%02d-%02d.ozk" % (1 + i // 28 % 12, 1 + i % 28, i // 3600 % 24, i // 60 % 60, i % 60)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(body)
EOF

# Signed in; the SMB repository saved through the settings form, as a user
# would (its password encrypted by the console).
COOKIE=$(curl -s -o /dev/null -D - -d "username=benchadmin&password=$ADMIN_PASSWORD" "http://127.0.0.1:$PORT/" |
  sed -n 's/^Set-Cookie: \([^;]*\).*/\1/p' | head -1)
[ -n "$COOKIE" ] || { echo "sign-in failed" >&2; exit 1; }
SHARE_PATH="//$QUORV_TEST_SMB_HOST:$QUORV_TEST_SMB_PORT/$QUORV_TEST_SMB_SHARE/$FOLDER"
curl -s -o /dev/null -H "Cookie: $COOKIE" --data-urlencode form_type=add_repo --data-urlencode name=bench \
  --data-urlencode storage_type=filesystem --data-urlencode "path=$SHARE_PATH" \
  --data-urlencode "username=$QUORV_TEST_SMB_USER" --data-urlencode "password=$QUORV_TEST_SMB_PASSWORD" \
  "http://127.0.0.1:$PORT/settings"
RID=$("${PSQL[@]}" -d "$DB" -c "SELECT id FROM repositories WHERE name = 'bench'" | head -1)
[ -n "$RID" ] || { echo "the repository was not saved: $(tail -5 "$WORK/server.log")" >&2; exit 1; }

echo "== $BACKUPS backups on the share, $ROUNDS alternating rounds, release build, nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
HOME="$WORK/home" python3 - "$PORT" "$COOKIE" "$SID" "$RID" "$BACKUPS" "$ROUNDS" "$FOLDER" "server_${SID}_PG/shop" <<'EOF'
import http.client, json, os, select, statistics, subprocess, sys, time

port, cookie, sid, rid, backups, rounds, folder, db_dir = sys.argv[1:9]
backups, rounds = int(backups), int(rounds)
env = os.environ

# The console: one kept-alive connection, a first request (untimed) opens its
# share session as any earlier page would have.
http_conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
path = f"/api/backup_files?server_id={sid}&repository_id={rid}&db=shop"
headers = {"Cookie": cookie, "Accept": "application/json"}

def console():
    t0 = time.perf_counter()
    http_conn.request("GET", path, headers=headers)
    resp = http_conn.getresponse()
    body = resp.read()
    t = time.perf_counter() - t0
    files = json.loads(body).get("files", []) if resp.status == 200 else None
    if files is None or len(files) != backups:
        sys.exit(f"the console answered {resp.status} with {0 if files is None else len(files)} names: {body[:300]!r}")
    return t

# smbclient: one process, signed in once; each round asks for the two
# listings, one after the other, each read to its closing line (the free
# space smbclient tells after a listing).
auth = os.path.join(env["HOME"], "smb.auth")
with open(auth, "w") as f:
    f.write(f"username={env['QUORV_TEST_SMB_USER']}\npassword={env['QUORV_TEST_SMB_PASSWORD']}\n")
os.chmod(auth, 0o600)
smb = subprocess.Popen(
    ["stdbuf", "-oL", "smbclient", f"//{env['QUORV_TEST_SMB_HOST']}/{env['QUORV_TEST_SMB_SHARE']}", "-p", env["QUORV_TEST_SMB_PORT"],
     "-A", auth, "-D", folder],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, bufsize=0)
buffer = b""

def smb_ask(command):
    global buffer
    smb.stdin.write(command.encode() + b"\n")
    deadline = time.time() + 60
    while b"blocks available" not in buffer:
        ready, _, _ = select.select([smb.stdout], [], [], max(0.0, deadline - time.time()))
        chunk = os.read(smb.stdout.fileno(), 1 << 20) if ready else b""
        if not chunk:
            sys.exit(f"smbclient ended or hung: {buffer[-500:]!r}")
        buffer += chunk
    out, buffer = buffer, b""
    return out

def smbclient():
    t0 = time.perf_counter()
    smb_ask("ls")
    out = smb_ask(f"ls {db_dir}/*")
    t = time.perf_counter() - t0
    listed = out.count(b".ozk ")
    if listed != backups:
        sys.exit(f"smbclient listed {listed} backups: {out[-500:]!r}")
    return t

smb_ask("ls")
console()
ours, peer = [], []
for n in range(rounds):
    if n % 2:
        peer.append(smbclient()); ours.append(console())
    else:
        ours.append(console()); peer.append(smbclient())
smb.stdin.write(b"quit\n")
smb.wait(timeout=30)
o, p = statistics.median(ours) * 1000, statistics.median(peer) * 1000
print(f"console   /api/backup_files   median {o:8.1f} ms  (min {min(ours) * 1000:.1f}, max {max(ours) * 1000:.1f})")
print(f"smbclient ls top + ls folder  median {p:8.1f} ms  (min {min(peer) * 1000:.1f}, max {max(peer) * 1000:.1f})")
print(f"ratio console / smbclient: {o / p:.2f} (goal <= 1.00)")
EOF
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
