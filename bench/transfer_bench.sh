#!/usr/bin/env bash
# Backup files in and out of the console against a plain web server: the
# release build on a PostgreSQL cluster of its own, a local-folder repository
# and a random file (2 GiB unless QV_BENCH_SIZE_MB says otherwise).
# Alternating, QV_BENCH_REPEAT runs (default 3), medians:
#   - upload: the backup upload (curl -F, import), timed to the import's end
#     (the console's job list polled until the upload's job has finished),
#     against curl -T to nginx (own instance on loopback, dav_methods PUT, its
#     files on the same file system);
#   - download: curl -o /dev/null of /download_ozk_file against the same file
#     served by that nginx.
# The console's RSS is sampled every 50 ms; the peak of each kind is printed,
# and the load (/proc/loadavg) before and after.
# Goals: at least 0.8x nginx's throughput both ways, peak RSS under 64 MB.
#
#   bench/transfer_bench.sh   (after: cmake --preset release && cmake --build --preset release)
#
# Needs nginx (Debian's nginx or nginx-light, with the dav module) and
# PostgreSQL 15. Environment: QV_BENCH_WORK (scratch folder, default
# build/transfer-bench), QV_BENCH_SIZE_MB (default 2048), QV_BENCH_REPEAT,
# QV_BENCH_CONSOLE and QV_BENCH_OZK (the release console and ozk_bench,
# default build/release/quorvane and build/release/bench/ozk_bench), QV_PG_BIN
# (default /usr/lib/postgresql/15/bin). Everything it starts it stops; the
# scratch folder is removed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${QV_BENCH_CONSOLE:-$ROOT/build/release/quorvane}"
WORK="${QV_BENCH_WORK:-$ROOT/build/transfer-bench}"
SIZE_MB="${QV_BENCH_SIZE_MB:-2048}"
RUNS="${QV_BENCH_REPEAT:-3}"
[ -x "$BIN" ] || { echo "no release build at $BIN" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }

# shellcheck source=private_pg.sh
. "$ROOT/bench/private_pg.sh"
# shellcheck source=console.sh
. "$ROOT/bench/console.sh"

SERVER_PID="" NGINX_PID="" SAMPLER_PID=""
cleanup() {
  [ -n "$SAMPLER_PID" ] && kill "$SAMPLER_PID" 2>/dev/null || true
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then kill -TERM "$SERVER_PID"; wait "$SERVER_PID" || true; fi
  if [ -n "$NGINX_PID" ] && kill -0 "$NGINX_PID" 2>/dev/null; then kill -QUIT "$NGINX_PID"; wait "$NGINX_PID" || true; fi
  private_pg_stop "$WORK/pg"
  rm -rf "$WORK"
}
trap cleanup EXIT

rm -rf "$WORK"
mkdir -p "$WORK"/{pg,data,tmp,repo,src,nginx/www,nginx/temp}
chmod 755 "$WORK"

# PostgreSQL of its own.
private_pg_start "$WORK/pg"
DB=quorvane_bench
PSQL=(env PGPASSWORD="$PG_PASSWORD" psql -h 127.0.0.1 -p "$PG_PORT" -U postgres -v ON_ERROR_STOP=1 -qAt)

# The console.
PORT="$(free_port)"
console_start "$BIN" "$WORK" 127.0.0.1 "$PG_PORT" "$PG_PASSWORD" "$DB" "$PORT"
for _ in $(seq 1 200); do "${PSQL[@]}" -d "$DB" -c "SELECT 1 FROM repositories LIMIT 1" >/dev/null 2>&1 && break; sleep 0.1; done
RID=$("${PSQL[@]}" -d "$DB" -c \
  "INSERT INTO repositories (name, path, storage_type) VALUES ('bench', '$WORK/repo', 'filesystem') RETURNING id" | head -1)
COOKIE=$(curl -s -o /dev/null -D - -d "username=benchadmin&password=$ADMIN_PASSWORD" "http://127.0.0.1:$PORT/" |
  sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' | head -1)
[ -n "$COOKIE" ] || { echo "sign-in failed" >&2; exit 1; }

# nginx of its own on loopback, files beside the console's.
NGINX_PORT="$(free_port)"
cat > "$WORK/nginx/nginx.conf" <<EOF
daemon off;
user root root;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_max_body_size 0;
  client_body_temp_path $WORK/nginx/temp;
  proxy_temp_path $WORK/nginx/temp;
  fastcgi_temp_path $WORK/nginx/temp;
  uwsgi_temp_path $WORK/nginx/temp;
  scgi_temp_path $WORK/nginx/temp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/nginx/www;
    location / { dav_methods PUT; }
  }
}
EOF
nginx -e "$WORK/nginx/error.log" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/" && break; sleep 0.1; done

# The file: random bytes, so nothing on the way can shrink it.
SRC="$WORK/src/payload.bin"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom > "$SRC"
BYTES=$(stat -c %s "$SRC")
UP_NAME="bench_2024-01-01_00-00-00.sql.gz"
DOWN_NAME="bench_2024-01-01_00-00-00.ozk"

# Peak VmRSS (kB) of the console between sample_start and sample_stop.
SAMPLE_FILE="$WORK/rss_peak"
sample_start() {
  echo 0 > "$SAMPLE_FILE"
  (
    peak=0
    while [ -r "/proc/$SERVER_PID/status" ]; do
      while read -r key value _; do
        if [ "$key" = "VmRSS:" ]; then
          if [ "$value" -gt "$peak" ]; then peak=$value; echo "$peak" > "$SAMPLE_FILE"; fi
          break
        fi
      done < "/proc/$SERVER_PID/status"
      sleep 0.05
    done
  ) &
  SAMPLER_PID=$!
}
sample_stop() { kill "$SAMPLER_PID" 2>/dev/null || true; wait "$SAMPLER_PID" 2>/dev/null || true; SAMPLER_PID=""; cat "$SAMPLE_FILE"; }

# Waits until the imported file $1 is in the repository and its staging
# folder is gone; prints its path.
wait_import() {
  for _ in $(seq 1 18000); do
    local placed; placed=$(find "$WORK/repo" -type f -name "$1" | head -1)
    if [ -n "$placed" ] && [ -z "$(find "$WORK/tmp" -maxdepth 1 -name 'ozk_upload_*' | head -1)" ]; then
      echo "$placed"; return
    fi
    sleep 0.1
  done
  echo "the import of $1 did not finish; server log:" >&2; tail -20 "$WORK/server.log" >&2; exit 1
}

# Waits until the console lists no job that has not finished.
wait_jobs_done() {
  for _ in $(seq 1 90000); do
    local left; left=$(curl -s -H "Cookie: $COOKIE" "http://127.0.0.1:$PORT/status" |
      python3 -c 'import json,sys; print(len(json.load(sys.stdin).get("jobs", [])))' 2>/dev/null || echo err)
    [ "$left" = 0 ] && return
    sleep 0.02
  done
  echo "the upload's job did not finish; server log:" >&2; tail -20 "$WORK/server.log" >&2; exit 1
}
now() { date +%s.%N; }

# The download's source: the file in the repository's folder for the database.
DB_FOLDER=""
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
qv_up=() ng_up=() qv_down=() ng_down=() rss_up=() rss_down=()
for i in $(seq 1 "$RUNS"); do
  sample_start
  t0=$(now)
  out=$(curl -s -o "$WORK/answer.json" -w '%{http_code} %{time_total}' -H "Cookie: $COOKIE" \
    -F "file=@$SRC;filename=$UP_NAME" -F mode=import -F "repository_id=$RID" -F database=bench \
    "http://127.0.0.1:$PORT/api/repository/upload_backup")
  [ "${out%% *}" = 200 ] || { echo "upload answered $out: $(cat "$WORK/answer.json")" >&2; exit 1; }
  wait_jobs_done
  qv_up+=("$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')")
  rss_up+=("$(sample_stop)")
  placed=$(wait_import "$UP_NAME")
  [ "$(stat -c %s "$placed")" = "$BYTES" ] || { echo "stored file has the wrong size" >&2; exit 1; }
  DB_FOLDER=$(dirname "$placed")
  rm -f "$placed"

  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -T "$SRC" "http://127.0.0.1:$NGINX_PORT/put_$i.bin")
  [ "${out%% *}" = 201 ] || [ "${out%% *}" = 204 ] || { echo "nginx PUT answered $out" >&2; exit 1; }
  ng_up+=("${out#* }")
  rm -f "$WORK/nginx/www/put_$i.bin"

  [ -f "$DB_FOLDER/$DOWN_NAME" ] || ln "$SRC" "$DB_FOLDER/$DOWN_NAME"
  [ -f "$WORK/nginx/www/get.bin" ] || ln "$SRC" "$WORK/nginx/www/get.bin"
  sample_start
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_download}' -H "Cookie: $COOKIE" \
    "http://127.0.0.1:$PORT/download_ozk_file?file=$DOWN_NAME&database=bench&repository_id=$RID")
  rss_down+=("$(sample_stop)")
  read -r code secs got <<< "$out"
  [ "$code" = 200 ] && [ "$got" = "$BYTES" ] || { echo "download answered $out" >&2; exit 1; }
  qv_down+=("$secs")

  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_download}' "http://127.0.0.1:$NGINX_PORT/get.bin")
  read -r code secs got <<< "$out"
  [ "$code" = 200 ] && [ "$got" = "$BYTES" ] || { echo "nginx GET answered $out" >&2; exit 1; }
  ng_down+=("$secs")
done

mbps() { python3 -c "import sys; print(f'{$BYTES / float(sys.argv[1]) / 1048576:.0f}')" "$1"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[2]) / float(sys.argv[1]):.2f}')" "$1" "$2"; }
verdict() { python3 -c "import sys; print('met' if float(sys.argv[1]) >= float(sys.argv[2]) else 'NOT met')" "$1" "$2"; }
rss_verdict() { [ "$1" -lt $((64 * 1024)) ] && echo met || echo "NOT met"; }

QU=$(median "${qv_up[@]}") NU=$(median "${ng_up[@]}") QD=$(median "${qv_down[@]}") ND=$(median "${ng_down[@]}")
RU=$(printf '%s\n' "${rss_up[@]}" | sort -n | tail -1) RD=$(printf '%s\n' "${rss_down[@]}" | sort -n | tail -1)
echo "== $((BYTES / 1048576)) MiB random file, medians of $RUNS, nproc $(nproc), load before $LOAD_BEFORE, after $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'upload+import console %6.2f s %5s MiB/s | nginx PUT %6.2f s %5s MiB/s | %s x (goal >= 0.8x: %s)\n' \
  "$QU" "$(mbps "$QU")" "$NU" "$(mbps "$NU")" "$(ratio "$QU" "$NU")" "$(verdict "$(ratio "$QU" "$NU")" 0.8)"
printf 'download      console %6.2f s %5s MiB/s | nginx GET %6.2f s %5s MiB/s | %s x (goal >= 0.8x: %s)\n' \
  "$QD" "$(mbps "$QD")" "$ND" "$(mbps "$ND")" "$(ratio "$QD" "$ND")" "$(verdict "$(ratio "$QD" "$ND")" 0.8)"
echo "all runs (s): console up ${qv_up[*]} | nginx up ${ng_up[*]} | console down ${qv_down[*]} | nginx down ${ng_down[*]}"
echo "peak RSS    upload $((RU / 1024)) MB, download $((RD / 1024)) MB (goal < 64 MB: upload $(rss_verdict "$RU"), download $(rss_verdict "$RD"))"

# Size and SQL download of two archives written under the console's backup
# key from base64 of random bytes (about as large as the bytes once
# compressed): 1 GiB (chunked form) and 250 MB (one block). The SQL download
# is bound by XZ decoding; `xz -T0 -dc` of the same payload is its peer.
# QV_BENCH_ARCHIVES=0 leaves them out.
[ "${QV_BENCH_ARCHIVES:-1}" = 1 ] || exit 0
OZK="${QV_BENCH_OZK:-$ROOT/build/release/bench/ozk_bench}"
[ -x "$OZK" ] || { echo "archives left out: no $OZK (cmake --build --preset release --target ozk_bench)"; exit 0; }
# A new installation's backup key is its installation key, kept in the data folder.
ARCHIVE_KEY="$(tr -d ' \n' < "$WORK/data/fernet.key")"
rm -f "$SRC" "$DB_FOLDER/$DOWN_NAME" "$WORK/nginx/www/get.bin"
archive_case() {
  local label=$1 random_bytes=$2 name="arch$1_2024-01-01_00-00-00.ozk"
  head -c "$random_bytes" /dev/urandom | base64 -w 76 > "$WORK/src/arch.sql"
  local sql_bytes; sql_bytes=$(stat -c %s "$WORK/src/arch.sql")
  QUORV_BENCH_KEY="$ARCHIVE_KEY" "$OZK" --create "$WORK/src/arch.sql" "$DB_FOLDER/$name" --workers 4 --preset 0 >/dev/null
  rm -f "$WORK/src/arch.sql"
  local ozk_size; ozk_size=$(stat -c %s "$DB_FOLDER/$name")
  sample_start
  local out; out=$(curl -s -o "$WORK/size.json" -w '%{http_code} %{time_total}' -H "Cookie: $COOKIE" \
    -H 'Content-Type: application/json' -d "{\"file_name\": \"$name\", \"database\": \"bench\", \"repository_id\": $RID}" \
    "http://127.0.0.1:$PORT/api/ozk_sql_size")
  local rss_size; rss_size=$(sample_stop)
  read -r code size_secs <<< "$out"
  [ "$code" = 200 ] || { echo "size answered $out: $(cat "$WORK/size.json")" >&2; exit 1; }
  local sizes; sizes=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["sql_bytes"], str(d["chunked"]).lower())' "$WORK/size.json")
  [ "${sizes%% *}" = "$sql_bytes" ] || { echo "size gave ${sizes%% *}, want $sql_bytes" >&2; exit 1; }
  # The SQL download against the archive's own download, alternately, and
  # what decoding allows on this host: xz on every processor decoding the
  # same payload (decrypted by ozk_bench on the way, into a pipe).
  local sql_runs=() raw_runs=() xz_runs=() rss_sql=0 i
  for i in $(seq 1 "$RUNS"); do
    local t0; t0=$(now)
    QUORV_BENCH_KEY="$ARCHIVE_KEY" "$OZK" --payload "$DB_FOLDER/$name" /dev/stdout | xz -T0 -dc > /dev/null
    xz_runs+=("$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')")
    sample_start
    out=$(curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_download}' -H "Cookie: $COOKIE" \
      "http://127.0.0.1:$PORT/download_ozk_sql?file=$name&database=bench&repository_id=$RID")
    local rss; rss=$(sample_stop)
    [ "$rss" -gt "$rss_sql" ] && rss_sql=$rss
    read -r code sql_secs got <<< "$out"
    [ "$code" = 200 ] && [ "$got" = "$sql_bytes" ] || { echo "SQL download answered $out (want $sql_bytes bytes)" >&2; exit 1; }
    sql_runs+=("$sql_secs")
    out=$(curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_download}' -H "Cookie: $COOKIE" \
      "http://127.0.0.1:$PORT/download_ozk_file?file=$name&database=bench&repository_id=$RID")
    read -r code raw_secs got <<< "$out"
    [ "$code" = 200 ] && [ "$got" = "$ozk_size" ] || { echo "archive download answered $out" >&2; exit 1; }
    raw_runs+=("$raw_secs")
  done
  sql_secs=$(median "${sql_runs[@]}")
  local raw_secs; raw_secs=$(median "${raw_runs[@]}")
  local xz_secs; xz_secs=$(median "${xz_runs[@]}")
  printf '%-6s .ozk %5d MiB (chunked: %s), SQL %5d MiB | size %6.2f s, peak RSS %3d MB (%s) | SQL download %6.2f s %4s MiB/s, peak RSS %3d MB (%s) | archive download %6.2f s %5s MiB/s | time per byte SQL / archive %s (goal <= 1.2)\n' \
    "$label" "$((ozk_size / 1048576))" "${sizes#* }" "$((sql_bytes / 1048576))" "$size_secs" "$((rss_size / 1024))" \
    "$(rss_verdict "$rss_size")" "$sql_secs" "$(python3 -c "print(f'{$sql_bytes / $sql_secs / 1048576:.0f}')")" \
    "$((rss_sql / 1024))" "$(rss_verdict "$rss_sql")" "$raw_secs" "$(python3 -c "print(f'{$ozk_size / $raw_secs / 1048576:.0f}')")" \
    "$(python3 -c "print(f'{($sql_secs / $sql_bytes) / ($raw_secs / $ozk_size):.2f}')")"
  printf '       xz -T0 -dc of the payload %6.2f s %4s MiB/s | SQL download / xz %s\n' "$xz_secs" \
    "$(python3 -c "print(f'{$sql_bytes / $xz_secs / 1048576:.0f}')")" \
    "$(python3 -c "print(f'{$sql_secs / $xz_secs:.2f}')")"
  echo "       runs (s): SQL ${sql_runs[*]} | archive ${raw_runs[*]} | xz ${xz_runs[*]}"
  rm -f "$DB_FOLDER/$name"
}
echo "== archives (RSS goal < 64 MB), medians of $RUNS, load before $(cut -d' ' -f1-3 /proc/loadavg)"
archive_case 1GiB $((930 * 1048576))
archive_case 250MB $((225 * 1000 * 1000))
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
