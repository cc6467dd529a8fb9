#!/usr/bin/env bash
# Compares the archive writer and reader with xz on the same realistic dump.
#
#   bench/compare.sh [N]     N workers and a dump of QV_BENCH_MIB MiB (default N x 150; 4 workers)
#
# QV_BENCH_SIZES adds dumps of other sizes, in MiB, run with the same N
# workers (for example "40 150": the in-memory and streaming paths, below the
# parallel path's 200 MiB); their rows are printed beside the main row.
#
# Builds ozk_bench in Release (build/bench), generates a seeded pg_dump-style
# dump, then times, in one run, on equal work (xz with our block size and the
# same thread count):
#   creation at presets 1 and 6:  ozk_bench --create --workers N
#                                 vs  xz -T<N> -<P> --block-size=<our block size> -c
#   extraction:                   ozk_bench --extract --workers N (an archive made at preset 6)
#                                 vs  xz -T<N> -dc of xz's own file of the same blocks
# and prints the ratios (ours / xz; targets: at most 1.00) with the peak
# memory of each side. Both sides are timed as whole commands, from the start
# of the process to its end, each into a new output file. Each pair is run QV_BENCH_REPEAT times (default 3),
# alternating the two sides, and the median wall time of each side is kept;
# the load is printed before and after each run.
# Environment: QV_BENCH_WORK (scratch folder, default build/bench/work),
# QV_BENCH_MIB, QV_BENCH_REPEAT, QV_BENCH_PRESETS (default "1 6"; extraction needs 6),
# QV_BENCH_SEED (default 1), QV_BENCH_KEEP=1 keeps the files (and the key, in
# key), QV_BENCH_BIN (a folder holding ozk_bench to time instead of building
# it), QV_BENCH_EXTRACT_ONLY=1 (with files kept by an earlier run of the same
# size: times the extraction alone, on those files; they are removed at the end
# unless QV_BENCH_KEEP=1 again).
set -euo pipefail

N="${1:-4}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/bench"
WORK="${QV_BENCH_WORK:-$BUILD/work}"
SEED="${QV_BENCH_SEED:-1}"
REPEAT="${QV_BENCH_REPEAT:-3}"
PRESETS="${QV_BENCH_PRESETS:-1 6}"

command -v xz >/dev/null || { echo "xz is not installed" >&2; exit 1; }

if [ -z "${QV_BENCH_BIN:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=OFF \
    -DQV_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target ozk_bench >/dev/null
fi
BENCH="${QV_BENCH_BIN:-$BUILD/bench}/ozk_bench"

mkdir -p "$WORK"
cleanup() {
  [ "${QV_BENCH_KEEP:-0}" = 1 ] || rm -f "$WORK"/dump.sql "$WORK"/*.ozk "$WORK"/*.xz "$WORK"/*.out "$WORK"/*.part \
    "$WORK"/*.lztmp "$WORK"/*.line "$WORK"/key
}
trap cleanup EXIT

SIZES="${QV_BENCH_SIZES:-} ${QV_BENCH_MIB:-$((N * 150))}"
EXTRACT_ONLY="${QV_BENCH_EXTRACT_ONLY:-0}"
if [ "$EXTRACT_ONLY" = 1 ]; then
  for f in key dump.sql out6.ozk ref6.xz; do
    [ -f "$WORK/$f" ] || { echo "QV_BENCH_EXTRACT_ONLY needs $WORK/$f from a run with QV_BENCH_KEEP=1" >&2; exit 1; }
  done
  QUORV_BENCH_KEY="$(cat "$WORK/key")"
  PRESETS=6
  SIZES="$(($(stat -c %s "$WORK/dump.sql") / 1048576))"
else
  QUORV_BENCH_KEY="$("$BENCH" --gen-key)"
  (umask 077; echo "$QUORV_BENCH_KEY" >"$WORK/key")
fi
export QUORV_BENCH_KEY
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
# median LINE...: the line with the median wall time (the lower middle one of an even count)
median() {
  local line
  for line in "$@"; do echo "$(field wall_seconds "$line") $line"; done | sort -n -k1,1 |
    sed -n "$(( ($# + 1) / 2 ))p" | cut -d' ' -f2-
}
# timed NAME COMMAND...: runs a timed command, prints its time and the load around it on stderr
timed() {
  local name=$1 l0 r
  shift
  l0="$(loadavg)"
  r="$("$@")"
  echo "  $name: $(field wall_seconds "$r")s (load $l0 -> $(loadavg))" >&2
  echo "$r"
}
show() { printf '%7.2fs wall %7.2fs cpu %7.1f MiB' "$(field wall_seconds "$1")" "$(field cpu_seconds "$1")" \
  "$(field peak_rss_mib "$1")"; }

SUMMARY=()
for MIB in $SIZES; do
  echo
  echo "== ${MIB} MiB dump, $N workers (seed $SEED)"
  [ "$EXTRACT_ONLY" = 1 ] || "$BENCH" --generate "$WORK/dump.sql" "$((MIB * 1048576))" --seed "$SEED"
  cat "$WORK/dump.sql" >/dev/null  # warm the page cache for both sides
  for P in $PRESETS; do
    [ "$EXTRACT_ONLY" = 1 ] && break
    BLOCK="$("$BENCH" --block-size "$P")"
    xz_runs=(); ozk_runs=()
    for ((i = 0; i < REPEAT; i++)); do
      xz_runs+=("$(timed "preset $P create xz" "$BENCH" --time-to "$WORK/ref$P.xz" -- \
        xz "-T$N" "-$P" "--block-size=$BLOCK" -c "$WORK/dump.sql")")
      ozk_runs+=("$(timed "preset $P create ozk" "$BENCH" --time-to "$WORK/ozk.line" -- \
        "$BENCH" --create "$WORK/dump.sql" "$WORK/out$P.ozk" --workers "$N" --preset "$P")")
    done
    xz_mid="$(median "${xz_runs[@]}")"; ozk_mid="$(median "${ozk_runs[@]}")"
    echo "preset $P create  ozk: $(show "$ozk_mid")  ($(stat -c %s "$WORK/out$P.ozk") bytes)"
    echo "preset $P create   xz: $(show "$xz_mid")  ($(stat -c %s "$WORK/ref$P.xz") bytes, blocks of $BLOCK bytes)"
    SUMMARY+=("${MIB} MiB preset $P create: time $(ratio "$(field wall_seconds "$ozk_mid")" "$(field wall_seconds "$xz_mid")"), memory $(ratio "$(field peak_rss_mib "$ozk_mid")" "$(field peak_rss_mib "$xz_mid")") x xz -T$N --block-size=$BLOCK")
  done
  case " $PRESETS " in
    *" 6 "*) ;;
    *) continue ;;
  esac
  "$BENCH" --payload "$WORK/out6.ozk" "$WORK/payload.xz"
  xz -t "$WORK/payload.xz"
  rm -f "$WORK/payload.xz"
  cat "$WORK/out6.ozk" "$WORK/ref6.xz" >/dev/null
  xzd_runs=(); ext_runs=()
  for ((i = 0; i < REPEAT; i++)); do
    xzd_runs+=("$(timed "extract xz" "$BENCH" --time-to "$WORK/xzd.out" -- xz "-T$N" -dc "$WORK/ref6.xz")")
    rm -f "$WORK/xzd.out"
    ext_runs+=("$(timed "extract ozk" "$BENCH" --time-to "$WORK/ozk.line" -- \
      "$BENCH" --extract "$WORK/out6.ozk" "$WORK/ozk.out" --workers "$N")")
    cmp -s "$WORK/dump.sql" "$WORK/ozk.out" || { echo "extracted dump differs from the original" >&2; exit 1; }
    rm -f "$WORK/ozk.out"
  done
  xzd_mid="$(median "${xzd_runs[@]}")"; ext_mid="$(median "${ext_runs[@]}")"
  echo "extract (preset 6) ozk: $(show "$ext_mid")"
  echo "extract (preset 6)  xz: $(show "$xzd_mid")"
  SUMMARY+=("${MIB} MiB extract: time $(ratio "$(field wall_seconds "$ext_mid")" "$(field wall_seconds "$xzd_mid")") x xz -T$N -dc, peak $(field peak_rss_mib "$ext_mid") MiB (xz $(field peak_rss_mib "$xzd_mid") MiB)")
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${SUMMARY[@]}"
