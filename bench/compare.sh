#!/usr/bin/env bash
# Compares the archive writer and reader with xz on the same realistic dump.
#
#   bench/compare.sh [N]     N workers and a dump of N x 150 MiB (default 4)
#
# QV_BENCH_SIZES adds dumps of other sizes, in MiB, run with the same N
# workers (for example "40 150": the in-memory and streaming paths, below the
# parallel path's 200 MiB); their rows are printed beside the N x 150 MiB row.
#
# Builds ozk_bench in Release (build/bench), generates a seeded pg_dump-style
# dump, then times, in one run:
#   creation at presets 1 and 6:  ozk_bench --create --workers N  vs  xz -T<N> -<P> -c
#   extraction:                   ozk_bench --extract --workers N vs  xz -dc of the same payload
# and prints the ratios (ours / xz; targets: creation at most 1.00, extraction
# at most 0.70) with the peak memory of each side. Each pair is run
# QV_BENCH_REPEAT times (default 3),
# alternating the two sides, and the best wall time of each side is kept, so
# that a busy machine penalises neither side more than the other.
# Environment: QV_BENCH_WORK (scratch folder, default build/bench/work),
# QV_BENCH_REPEAT, QV_BENCH_PRESETS (default "1 6"; extraction needs 6),
# QV_BENCH_SEED (default 1), QV_BENCH_KEEP=1 keeps the files.
set -euo pipefail

N="${1:-4}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/bench"
WORK="${QV_BENCH_WORK:-$BUILD/work}"
SEED="${QV_BENCH_SEED:-1}"
REPEAT="${QV_BENCH_REPEAT:-3}"
PRESETS="${QV_BENCH_PRESETS:-1 6}"

command -v xz >/dev/null || { echo "xz is not installed" >&2; exit 1; }

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=OFF \
  -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target ozk_bench >/dev/null
BENCH="$BUILD/bench/ozk_bench"

mkdir -p "$WORK"
cleanup() {
  [ "${QV_BENCH_KEEP:-0}" = 1 ] || rm -f "$WORK"/dump.sql "$WORK"/*.ozk "$WORK"/*.xz "$WORK"/*.out "$WORK"/*.part \
    "$WORK"/*.lztmp
}
trap cleanup EXIT

SIZES="${QV_BENCH_SIZES:-} $((N * 150))"
QUORV_BENCH_KEY="$("$BENCH" --gen-key)"
export QUORV_BENCH_KEY
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# best LINE1 LINE2: the line with the smaller wall time
best() {
  if [ -z "$1" ]; then echo "$2"; return; fi
  awk -v a="$(field wall_seconds "$1")" -v b="$(field wall_seconds "$2")" 'BEGIN { exit !(b < a) }' && echo "$2" || echo "$1"
}
show() { printf '%7.2fs wall %7.2fs cpu %7.1f MiB' "$(field wall_seconds "$1")" "$(field cpu_seconds "$1")" \
  "$(field peak_rss_mib "$1")"; }

SUMMARY=()
for MIB in $SIZES; do
  echo
  echo "== ${MIB} MiB dump, $N workers (seed $SEED)"
  "$BENCH" --generate "$WORK/dump.sql" "$((MIB * 1048576))" --seed "$SEED"
  cat "$WORK/dump.sql" >/dev/null  # warm the page cache for both sides
  for P in $PRESETS; do
    xz_best=""; ozk_best=""
    for ((i = 0; i < REPEAT; i++)); do
      xz_best="$(best "$xz_best" "$("$BENCH" --time-to "$WORK/ref.xz" -- xz "-T$N" "-$P" -c "$WORK/dump.sql")")"
      ozk_best="$(best "$ozk_best" "$("$BENCH" --create "$WORK/dump.sql" "$WORK/out$P.ozk" --workers "$N" --preset "$P")")"
    done
    echo "preset $P create  ozk: $(show "$ozk_best")  ($(stat -c %s "$WORK/out$P.ozk") bytes)"
    echo "preset $P create   xz: $(show "$xz_best")  ($(stat -c %s "$WORK/ref.xz") bytes)"
    SUMMARY+=("${MIB} MiB preset $P create: time $(ratio "$(field wall_seconds "$ozk_best")" "$(field wall_seconds "$xz_best")"), memory $(ratio "$(field peak_rss_mib "$ozk_best")" "$(field peak_rss_mib "$xz_best")") x xz -T$N")
  done
  case " $PRESETS " in
    *" 6 "*) ;;
    *) continue ;;
  esac
  "$BENCH" --payload "$WORK/out6.ozk" "$WORK/payload.xz"
  xz -t "$WORK/payload.xz"
  cat "$WORK/out6.ozk" "$WORK/payload.xz" >/dev/null
  xzd_best=""; ext_best=""
  for ((i = 0; i < REPEAT; i++)); do
    xzd_best="$(best "$xzd_best" "$("$BENCH" --time-to "$WORK/xzd.out" -- xz -dc "$WORK/payload.xz")")"
    rm -f "$WORK/xzd.out"
    ext_best="$(best "$ext_best" "$("$BENCH" --extract "$WORK/out6.ozk" "$WORK/ozk.out" --workers "$N")")"
    cmp -s "$WORK/dump.sql" "$WORK/ozk.out" || { echo "extracted dump differs from the original" >&2; exit 1; }
    rm -f "$WORK/ozk.out"
  done
  echo "extract (preset 6) ozk: $(show "$ext_best")"
  echo "extract (preset 6)  xz: $(show "$xzd_best")"
  SUMMARY+=("${MIB} MiB extract: time $(ratio "$(field wall_seconds "$ext_best")" "$(field wall_seconds "$xzd_best")") x xz -dc, peak $(field peak_rss_mib "$ext_best") MiB")
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${SUMMARY[@]}"
