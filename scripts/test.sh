#!/usr/bin/env bash
# Sets up, builds (dev preset: Debug with sanitizers), starts the test
# servers, runs every test with CTest and stops the servers whatever the
# outcome.
#
# QUORV_TEST_STRICT=1 (set by .ci/run): a missing prerequisite of a test (a
# test server, a node package, a browser, a program) fails the run instead
# of letting the tests that need it skip. Only the tests named in
# ALLOWED_SKIPS below (checks that cannot run as root, and the child
# halves of tests that fork themselves) may still skip; every skip
# is listed at the end either way.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

STRICT=0
case "${QUORV_TEST_STRICT:-}" in 1|true|yes|on) STRICT=1 ;; esac
export QUORV_TEST_STRICT="$STRICT"
# The tests that may skip under QUORV_TEST_STRICT=1: each checks a
# permission that root has anyway, or is the child half of another test.
ALLOWED_SKIPS=(
  PreflightFile.UnreadableFile
  RetentionTest.MissingFolderAndUnlistableFolder
  SmbRepoTest.UploadChild
  SmbRepoTest.PlacementChild
  LeftoverRecoveryChild.UploadUntilKilled
  RestoreKillChild.RestoreUntilKilled
  RestoreKillChild.MysqlRestoreUntilKilled
  MigrationKillChild.MigrateUntilKilled
  TestRunKillChild.RunUntilKilled
  UploadImportKillChild.ImportUntilKilled
  RunEndsKillChild.ServerBackupUntilKilled
  RunEndsKillChild.RolesDumpUntilKilled
)

scripts/deps.sh
scripts/build.sh dev

# Node packages of the tests (S3/SMTP servers, browser driver).
export npm_config_cache="${npm_config_cache:-${TMPDIR:-/tmp}/quorvane-npm-cache}"
while IFS= read -r lock; do
  d="$(dirname "$lock")"
  if ! (cd "$d" && npm ci --no-audit --no-fund >/dev/null 2>&1); then
    if [ "$STRICT" = 1 ]; then
      echo "npm ci failed in $d: its tests cannot run (QUORV_TEST_STRICT=1)" >&2
      exit 1
    fi
    echo "npm ci failed in $d: its tests will skip" >&2
  fi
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
set +e
ctest --test-dir build/dev --output-on-failure -j "$JOBS" --output-junit "$T/ctest.xml" "$@"
rc=$?
set -e

# Every skipped test with the reason it printed (GoogleTest's line after
# "Skipped", a browser test's "skipped: ..." line).
skipped_tests() {
  [ -f "$T/ctest.xml" ] || return 0
  awk '
    /<testcase / { match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7); skipped = 0; reason = "" }
    /<skipped/ { skipped = 1 }
    skipped && reason == "" && prev ~ /: Skipped$/ { reason = $0 }
    skipped && reason == "" && /^skipped: / { reason = substr($0, 10) }
    { prev = $0 }
    /<\/testcase>/ { if (skipped) print name "\t" reason; skipped = 0 }
  ' "$T/ctest.xml"
}
refused=0
while IFS=$'\t' read -r name reason; do
  [ -n "$name" ] || continue
  allowed=0
  for a in "${ALLOWED_SKIPS[@]}"; do [ "$name" = "$a" ] && allowed=1; done
  if [ "$allowed" = 1 ]; then
    echo "skipped (allowed): $name${reason:+ — $reason}" >&2
  elif [ "$STRICT" = 1 ]; then
    echo "skipped without leave (QUORV_TEST_STRICT=1): $name${reason:+ — $reason}" >&2
    refused=$((refused + 1))
  else
    echo "skipped: $name${reason:+ — $reason}" >&2
  fi
done < <(skipped_tests)
if [ "$refused" -gt 0 ]; then
  echo "$refused test(s) skipped for a missing prerequisite: the run fails" >&2
  [ "$rc" -eq 0 ] && rc=1
fi
exit "$rc"
