#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh dev|release
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PRESET="${1:-release}"
cd "$ROOT"
# The report PDFs' Unicode font: Debian's DejaVu Sans, linked in (not committed).
DEJAVU=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
if [ -f "$DEJAVU" ] && [ ! -e static/fonts/DejaVuSans.ttf ]; then
  mkdir -p static/fonts
  ln -sf "$DEJAVU" static/fonts/DejaVuSans.ttf
fi
cmake --preset "$PRESET" >/dev/null
JOBS="$(nproc)"
# Sanitizer builds take much memory per compiler; keep a margin.
[ "$PRESET" = dev ] && [ "$JOBS" -gt 12 ] && JOBS=12
if [ "$PRESET" = release ]; then
  # Serving needs only the program.
  cmake --build --preset "$PRESET" -j "$JOBS" --target quorvane
else
  cmake --build --preset "$PRESET" -j "$JOBS"
fi
