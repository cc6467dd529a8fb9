#!/usr/bin/env bash
# Sets up, builds (dev preset: Debug with sanitizers), starts the test
# servers, runs every test with CTest and stops the servers whatever the
# outcome.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

scripts/deps.sh
scripts/build.sh dev

# Node packages of the tests (S3/SMTP servers, browser driver).
export npm_config_cache="${npm_config_cache:-${TMPDIR:-/tmp}/quorvane-npm-cache}"
while IFS= read -r lock; do
  d="$(dirname "$lock")"
  (cd "$d" && npm ci --no-audit --no-fund >/dev/null 2>&1) || echo "npm ci failed in $d: its tests will skip" >&2
done < <(find tests -name package-lock.json -not -path '*/node_modules/*' | sort)

T="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-test.XXXXXX")"
chmod 0755 "$T"
cleanup() {
  scripts/test-servers.sh stop "$T" || true
  rm -rf "$T" || true
}
trap cleanup EXIT
scripts/test-servers.sh start "$T"
set -a
# shellcheck disable=SC1091
. "$T/env.sh"
set +a
export QUORV_TEST_TMP="$T"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
JOBS="$(nproc)"; [ "$JOBS" -gt 8 ] && JOBS=8
ctest --test-dir build/dev --output-on-failure -j "$JOBS" "$@"
