#!/usr/bin/env bash
# Builds the tsan preset (only what is run here) and runs, under ThreadSanitizer, the unit tests
# and the integration tests that drive the worker pools: frame and still codecs and scaled frames
# (screen), template search (templates), text recognition (ocr, text), key derivation and the
# service look-up through libcurl (viewer, cli). The programs those tests start are the
# ThreadSanitizer builds too. Every process writes its reports under one folder; any report
# fails the run, even one from a child whose test passed.
#   tests/tsan/run.sh [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/../.."

its=(it_screen it_templates it_ocr it_text it_cli it_viewer)
scripts/build tsan --target unit_tests "${its[@]}" orvik-remote-agent orvik-remote-sim

reports="$(mktemp -d "${TMPDIR:-/tmp}/orvik-tsan.XXXXXX")"
export TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 halt_on_error=0 suppressions=$PWD/tests/tsan/suppressions.txt ${TSAN_OPTIONS:-}"

# ThreadSanitizer needs its fixed memory layout: some kernels randomise mappings more than its
# runtime accepts, and then every instrumented program stops at start-up.
run=()
if ! build/tsan/bin/orvik-remote-agent --version >/dev/null 2>&1; then
  run=(setarch "$(uname -m)" -R)
fi

# One CTest run for both sets, so neither waits for the other's slowest test.
pattern="$(IFS='|'; echo "^(unit_.*|${its[*]})\\.")"
rc=0
"${run[@]}" ctest --test-dir build/tsan -R "$pattern" --output-on-failure -j "$(nproc)" --timeout 900 "$@" || rc=1

if compgen -G "$reports/report*" >/dev/null; then
  echo "ThreadSanitizer reports (kept in $reports):" >&2
  for f in "$reports"/report*; do
    echo "--- $f" >&2
    cat "$f" >&2
  done
  rc=1
else
  rm -rf "$reports"
fi
exit "$rc"
