#!/usr/bin/env bash
# CI's run of the task suite: every task with the null, HTTP and MCP policies (null must fail
# all, the scripted ones pass at least 14), then the grounding score. Figures land in FOLDER
# (tasks.jsonl, grounding.jsonl). Exits 77 when the desktop's programs are not installed.
#
#   bench/tasks/ci.sh FOLDER
set -euo pipefail
cd "$(dirname "$0")/../.."
OUTDIR=${1:?usage: ci.sh FOLDER}
for p in Xvfb openbox dbus-daemon xdotool xclip galculator mousepad pcmanfm xterm chromium node; do
  command -v "$p" >/dev/null || { echo "skipped: $p is not installed (scripts/setup)"; exit 77; }
done
/usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
  { echo "skipped: python3-gi with Atspi is not installed (scripts/setup)"; exit 77; }
mkdir -p "$OUTDIR"
rm -f "$OUTDIR/tasks.jsonl" "$OUTDIR/grounding.jsonl"
start=$SECONDS
rc=0
# The scripted policies need 14 of the 15 tasks: they pass all 15 in the runs recorded in
# bench/README.md; one task of slack for a desktop application that now and then draws late on
# a shared machine. The null policy must fail every task, which is what proves the checkers.
bench/tasks/run.sh --strict --min-pass 14 --policy null --policy http --policy mcp --out "$OUTDIR/tasks.jsonl" || rc=$?
echo "suite: $((SECONDS - start)) s"
g=$SECONDS
bench/tasks/grounding.sh --out "$OUTDIR/grounding.jsonl" || rc=$?
echo "grounding: $((SECONDS - g)) s; all: $((SECONDS - start)) s"
exit $rc
