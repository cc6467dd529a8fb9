#!/usr/bin/env bash
# Times the listing of BACKUPS backups (default 1,000) of one database
# folder on an SMB share against `smbclient ls` of that folder.
#
#   bench/smb_listing_bench.sh [BACKUPS] [ROUNDS]
#
# Builds smb_listing_bench in Release (build/bench) and runs it against the
# Samba of the test servers: those already named by QUORV_TEST_SMB_* in the
# environment, else ones started (scripts/test-servers.sh) in a scratch
# folder and stopped whatever the outcome. Prints the medians of
# ROUNDS (default 7) alternating rounds and the ratios; the goal is the one
# listing in no more time than smbclient ls.
# Environment: QV_BENCH_WORK (scratch folder, default build/bench/smb_listing).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/bench"
WORK="${QV_BENCH_WORK:-$BUILD/smb_listing}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=OFF \
  -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target smb_listing_bench -j4 >/dev/null
BENCH="$BUILD/bench/smb_listing_bench"

if [ -z "${QUORV_TEST_SMB_HOST:-}" ]; then
  rm -rf "$WORK"
  mkdir -p "$WORK"
  chmod 755 "$WORK"
  stop() {
    "$ROOT/scripts/test-servers.sh" stop "$WORK" >/dev/null 2>&1 || true
    rm -rf "$WORK"
  }
  trap stop EXIT
  "$ROOT/scripts/test-servers.sh" start "$WORK" >/dev/null
  set -a
  # shellcheck disable=SC1091
  . "$WORK/env.sh"
  set +a
fi
mkdir -p "$WORK"
HOME="$WORK" "$BENCH" "${1:-1000}" "${2:-7}"
