#!/usr/bin/env bash
# The task suite on the real desktop: starts the desktop (tools/desktop/desktop.sh), Chromium
# once, the stand-in service with the desktop as a device and `serve`, then runs the tasks
# with each policy asked for and prints a table; --out FILE appends one JSON line per task and
# a summary line.
#
#   bench/tasks/run.sh [--policy mcp|http|null|direct|all]... [--out FILE] [--seed N] [--strict [--min-pass N]] [task...]
#
# --strict: exit 1 unless the null policy fails every task and every other policy passes all
# (or at least N tasks with --min-pass N).
# The direct policy plays the solutions with xdotool and the accessibility tree, bypassing the
# program: it shows that tasks can be done and their checkers accept them.
#
# ORVIK_TASKS_STATE: the folder for the desktop, the task HOMEs and the logs (default: a new
# temporary folder, removed at the end unless ORVIK_TASKS_KEEP=1).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD

POLICIES=() OUT="" SEED=1 TASKS=() STRICT="" MIN_PASS=""
while [ $# -gt 0 ]; do
  case "$1" in
    --policy) POLICIES+=("$2"); shift 2 ;;
    --policy=*) POLICIES+=("${1#--policy=}"); shift ;;
    --out) OUT=$(realpath -m "$2"); shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --strict) STRICT=--strict; shift ;;
    --min-pass) MIN_PASS=$2; shift 2 ;;
    -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) TASKS+=("$1"); shift ;;
  esac
done
[ ${#POLICIES[@]} -eq 0 ] && POLICIES=(http)
if [ "${POLICIES[*]}" = all ]; then POLICIES=(null http mcp); fi
need_agent=""
for p in "${POLICIES[@]}"; do
  case "$p" in
    http | mcp) need_agent=1 ;;
    null | direct) ;;
    *) echo "unknown policy $p" >&2; exit 2 ;;
  esac
done

for p in "${POLICIES[@]}"; do
  if [ "$p" = mcp ] && [ ! -d tests/browser/node_modules/@modelcontextprotocol ]; then
    (cd tests/browser && npm install --no-audit --no-fund --silent)
  fi
done

STATE=${ORVIK_TASKS_STATE:-}
if [ -z "$STATE" ]; then
  STATE=$(mktemp -d /tmp/orvik-tasks.XXXXXX)
  [ "${ORVIK_TASKS_KEEP:-}" = 1 ] || STACK_CLEAN=1
fi
mkdir -p "$STATE"
. bench/tasks/stack.sh
[ -n "$need_agent" ] && stack_build
stack_desktop
if [ -n "$need_agent" ]; then
  stack_sim
  export ORVIK_OCR=${ORVIK_TASKS_OCR:-builtin:eng} ORVIK_AGENT_BIN=$BIN/orvik-remote-agent
  stack_serve http "$ORVIK_OCR"
  export ORVIK_API=$SERVE_ADDR ORVIK_TOKEN=$SERVE_TOKEN
  export ORVIK_MCP_SDK=$ROOT/tests/browser/node_modules/@modelcontextprotocol/sdk ORVIK_MCP_STATE=$STATE/mcp
  mkdir -p "$ORVIK_MCP_STATE"
  chmod 700 "$ORVIK_MCP_STATE"
fi

mkdir -p "$STATE/homes"
args=()
for p in "${POLICIES[@]}"; do args+=(--policy "$p"); done
[ -n "$OUT" ] && args+=(--out "$OUT")
[ -n "$STRICT" ] && args+=("$STRICT")
[ -n "$MIN_PASS" ] && args+=(--min-pass "$MIN_PASS")
/usr/bin/python3 -W ignore bench/tasks/runner.py "${args[@]}" \
  --seed "$SEED" --desktop "$DESK" --desktop-script "$DESKTOP_SH" --cdp "$CDP" --homes "$STATE/homes" \
  "${TASKS[@]}"
