#!/usr/bin/env bash
# Compares the archive writer and reader with xz on the same realistic dump.
#
#   bench/compare.sh [N]     N workers and a dump of N x 150 MiB (default 4)
#
# Builds ozk_bench in Release (build/bench), generates a seeded pg_dump-style
# dump, then times, in one run:
#   creation at presets 1 and 6:  ozk_bench --create --workers N  vs  xz -T<N> -<P> -c
#   extraction:                   ozk_bench --extract             vs  xz -dc of the same payload
# and prints the ratios (ours / xz; at most 1.10 is the target) with peak memory.
# Environment: QV_BENCH_WORK (scratch folder, default build/bench/work),
# QV_BENCH_KEEP=1 keeps the scratch files, QV_BENCH_SEED (default 1).
set -euo pipefail

N="${1:-4}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/bench"
WORK="${QV_BENCH_WORK:-$BUILD/work}"
SEED="${QV_BENCH_SEED:-1}"

command -v xz >/dev/null || { echo "xz is not installed" >&2; exit 1; }

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=OFF \
  -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target ozk_bench >/dev/null
BENCH="$BUILD/bench/ozk_bench"

mkdir -p "$WORK"
cleanup() { [ "${QV_BENCH_KEEP:-0}" = 1 ] || rm -f "$WORK"/dump.sql "$WORK"/*.ozk "$WORK"/*.xz "$WORK"/*.out; }
trap cleanup EXIT

BYTES=$((N * 157286400))
echo "Generating a ${N} x 150 MiB dump (seed $SEED)..."
"$BENCH" --generate "$WORK/dump.sql" "$BYTES" --seed "$SEED"
QUORV_BENCH_KEY="$("$BENCH" --gen-key)"
export QUORV_BENCH_KEY
cat "$WORK/dump.sql" >/dev/null  # warm the page cache for both sides

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

declare -A CREATE_RATIO
for P in 1 6; do
  xz_line="$("$BENCH" --time-to "$WORK/ref.xz" -- xz "-T$N" "-$P" -c "$WORK/dump.sql")"
  ozk_line="$("$BENCH" --create "$WORK/dump.sql" "$WORK/out$P.ozk" --workers "$N" --preset "$P")"
  xz_s="$(field wall_seconds "$xz_line")"; ozk_s="$(field wall_seconds "$ozk_line")"
  CREATE_RATIO[$P]="$(ratio "$ozk_s" "$xz_s")"
  printf 'preset %s  create: ozk %7.2fs %7.1f MiB | xz -T%s %7.2fs %7.1f MiB | ratio %s | sizes ozk %s xz %s\n' \
    "$P" "$ozk_s" "$(field peak_rss_mib "$ozk_line")" "$N" "$xz_s" "$(field peak_rss_mib "$xz_line")" \
    "${CREATE_RATIO[$P]}" "$(stat -c %s "$WORK/out$P.ozk")" "$(stat -c %s "$WORK/ref.xz")"
done

"$BENCH" --payload "$WORK/out6.ozk" "$WORK/payload.xz"
xz -t "$WORK/payload.xz"
cat "$WORK/out6.ozk" "$WORK/payload.xz" >/dev/null
xzd_line="$("$BENCH" --time-to "$WORK/xzd.out" -- xz -dc "$WORK/payload.xz")"
ext_line="$("$BENCH" --extract "$WORK/out6.ozk" "$WORK/ozk.out")"
cmp -s "$WORK/dump.sql" "$WORK/ozk.out" || { echo "extracted dump differs from the original" >&2; exit 1; }
xzd_s="$(field wall_seconds "$xzd_line")"; ext_s="$(field wall_seconds "$ext_line")"
EXTRACT_RATIO="$(ratio "$ext_s" "$xzd_s")"
printf 'extract (preset 6): ozk %7.2fs %7.1f MiB | xz -dc %7.2fs %7.1f MiB | ratio %s\n' \
  "$ext_s" "$(field peak_rss_mib "$ext_line")" "$xzd_s" "$(field peak_rss_mib "$xzd_line")" "$EXTRACT_RATIO"

echo "creation ratio preset 1: ${CREATE_RATIO[1]}"
echo "creation ratio preset 6: ${CREATE_RATIO[6]}"
echo "extraction ratio: $EXTRACT_RATIO"
