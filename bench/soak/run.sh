#!/usr/bin/env bash
# Fault-and-load soak of `serve`: bench/soak/run.sh [minutes] (default 30).
# Builds the two programs (release preset), runs bench/soak/soak.py at a lower priority, writes
# the samples to build/release/soak/soak.csv, the verdict to .../verdict.json and the plot to
# docs/soak.png (SOAK_PNG overrides; SOAK_PNG= draws none). Exit status: the verdict's.
# ORVIK_BIN_DIR skips the build and uses the programs there.
set -euo pipefail
cd "$(dirname "$0")/../.."
MINUTES=${1:-30}
if [ -z "${ORVIK_BIN_DIR:-}" ]; then
  [ -d build/release ] || cmake --preset release >/dev/null
  cmake --build build/release -j2 --target orvik-remote-agent orvik-remote-sim >/dev/null
  ORVIK_BIN_DIR=build/release/bin
fi
OUT=${SOAK_OUT:-build/release/soak}
mkdir -p "$OUT"
exec nice -n "${SOAK_NICE:-5}" /usr/bin/python3 bench/soak/soak.py "$MINUTES" --bin "$ORVIK_BIN_DIR" \
  --csv "$OUT/soak.csv" --json "$OUT/verdict.json" --png "${SOAK_PNG-docs/soak.png}" ${SOAK_ARGS:-}
