#!/usr/bin/env bash
# CI's run of the task suite: every task with the null, HTTP and MCP policies (null must fail
# all, the scripted ones pass at least 10), then the grounding score. Figures land in FOLDER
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
# The scripted policies need 10 of the 15 tasks, a floor that catches a broken pipeline: they
# reach 12 to 15 today, with failures still open in pcmanfm's tasks and the MCP policy's
# terminal task (see bench/README.md); the null policy must fail every task, which is what
# proves the checkers.
bench/tasks/run.sh --strict --min-pass 10 --policy null --policy http --policy mcp --out "$OUTDIR/tasks.jsonl" || rc=$?
echo "suite: $((SECONDS - start)) s"
g=$SECONDS
bench/tasks/grounding.sh --out "$OUTDIR/grounding.jsonl" || rc=$?
echo "grounding: $((SECONDS - g)) s; all: $((SECONDS - start)) s"
exit $rc
