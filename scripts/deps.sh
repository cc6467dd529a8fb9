#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quorvane
# need, only those that are missing (a second run is fast). Run as root, or
# with sudo available.
#   scripts/deps.sh            build + run + test packages
#   scripts/deps.sh --run      build + run packages only
set -euo pipefail

BUILD_PKGS=(
  cmake ninja-build g++ pkg-config libboost1.74-dev
  libcpp-httplib-dev libkainjow-mustache-dev nlohmann-json3-dev
  libpq-dev libmariadb-dev unixodbc-dev tdsodbc
  libssl-dev libcrypt-dev libcurl4-openssl-dev libpugixml-dev libsmbclient-dev
  libcairo2-dev libpango1.0-dev liblzma-dev zlib1g-dev libarchive-dev libicu-dev
  libhowardhinnant-date-dev libfmt-dev libspdlog-dev libgtest-dev libgmock-dev
)
RUN_PKGS=(
  postgresql-15 postgresql-client-15 mariadb-client 7zip xz-utils
  fonts-dejavu-core libjs-bootstrap5 libjs-chart.js ca-certificates openssl tzdata
)
TEST_PKGS=(
  mariadb-server samba smbclient nodejs npm chromium poppler-utils odbc-postgresql exfatprogs exfat-fuse
)

PKGS=("${BUILD_PKGS[@]}" "${RUN_PKGS[@]}")
[ "${1:-}" = "--run" ] || PKGS+=("${TEST_PKGS[@]}")

missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# npm comes with some Node.js builds; do not ask apt for it when present.
if command -v npm >/dev/null 2>&1; then
  tmp=(); for p in "${missing[@]}"; do [ "$p" = npm ] || [ "$p" = nodejs ] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
