#!/usr/bin/env bash
# The grounding score on the real desktop: every named, showing, on-screen element of the
# desktop's applications (galculator, mousepad, pcmanfm side by side; then Chromium on two
# local pages) is looked for by name with `probe`; per layer (element; text with the built-in
# engine; text with the tesseract command) the share of names whose point lands inside the
# element's box; the text layer also over the names that are drawn (grounding.py says how that
# is checked), with the names left out printed. Prints the misses and the shares; --out FILE
# appends one JSON line per layer and engine: {"layer", "engine", "hits", "total"} and, for
# the text layer, "drawn_hits", "drawn_total".
#
#   bench/tasks/grounding.sh [--out FILE]
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
OUT=""
while [ $# -gt 0 ]; do
  case "$1" in
    --out) OUT=$(realpath -m "$2"); shift 2 ;;
    -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
STATE=$(mktemp -d /tmp/orvik-grounding.XXXXXX)
[ "${ORVIK_TASKS_KEEP:-}" = 1 ] || STACK_CLEAN=1
. bench/tasks/stack.sh
stack_build
stack_desktop
stack_sim
engines=()
stack_serve builtin builtin:eng
engines+=(--engine "builtin=$SERVE_ADDR,$SERVE_TOKEN")
stack_serve command "tesseract stdin stdout -l eng --psm 6 tsv"
engines+=(--engine "command=$SERVE_ADDR,$SERVE_TOKEN")
args=()
[ -n "$OUT" ] && args+=(--out "$OUT")
# The ground truth is read from the desktop's accessibility bus.
set -a
. "$DESK/desktop.env"
set +a
/usr/bin/python3 -W ignore bench/tasks/grounding.py "${args[@]}" "${engines[@]}" --desktop "$DESK" \
  --desktop-script "$DESKTOP_SH" --cdp "$CDP" --home "$STATE/homes"
