#!/usr/bin/env bash
# The task suite on the real desktop: starts the desktop (tools/desktop/desktop.sh), Chromium
# once, the stand-in service with the desktop as a device and `serve`, then runs the tasks
# with each policy asked for and prints a table; --out FILE appends one JSON line per task and
# a summary line.
#
#   bench/tasks/run.sh [--policy mcp|http|null|direct|all]... [--out FILE] [--seed N] [task...]
#
# ORVIK_TASKS_STATE: the folder for the desktop, the task HOMEs and the logs (default: a new
# temporary folder, removed at the end unless ORVIK_TASKS_KEEP=1).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD

POLICIES=() OUT="" SEED=1 TASKS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --policy) POLICIES+=("$2"); shift 2 ;;
    --policy=*) POLICIES+=("${1#--policy=}"); shift ;;
    --out) OUT=$(realpath -m "$2"); shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    -h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

BIN=${ORVIK_BIN_DIR:-$ROOT/build/release/bin}
DESKTOP_SH=${ORVIK_DESKTOP_SH:-$ROOT/tools/desktop/desktop.sh}
if [ -n "$need_agent" ] && { [ ! -x "$BIN/orvik-remote-agent" ] || [ ! -x "$BIN/orvik-remote-sim" ]; }; then
  scripts/build release --target orvik-remote-agent orvik-remote-sim >/dev/null
fi
for p in "${POLICIES[@]}"; do
  if [ "$p" = mcp ] && [ ! -d tests/browser/node_modules/@modelcontextprotocol ]; then
    (cd tests/browser && npm install --no-audit --no-fund --silent)
  fi
done

STATE=${ORVIK_TASKS_STATE:-}
CLEAN=""
if [ -z "$STATE" ]; then
  STATE=$(mktemp -d /tmp/orvik-tasks.XXXXXX)
  [ "${ORVIK_TASKS_KEEP:-}" = 1 ] || CLEAN=1
fi
mkdir -p "$STATE"
DESK=$STATE/desktop
SIM_PID="" AGENT_PID=""
cleanup() {
  [ -n "$AGENT_PID" ] && kill -TERM "$AGENT_PID" 2>/dev/null || true
  [ -n "$SIM_PID" ] && kill -TERM "$SIM_PID" 2>/dev/null || true
  "$DESKTOP_SH" stop "$DESK" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  [ -n "$CLEAN" ] && rm -rf "$STATE"
  return 0
}
trap cleanup EXIT INT TERM

"$DESKTOP_SH" start "$DESK" >/dev/null
DISPLAY_NUM=$(sed -n 's/^DISPLAY=//p' "$DESK/desktop.env")
DESK_HOME=$(sed -n 's/^HOME=//p' "$DESK/desktop.env")

# Chromium once for every browser task; tasks reset it by opening a fresh tab (DevTools on
# loopback, port chosen by Chromium).
"$DESKTOP_SH" run "$DESK" -- chromium --remote-debugging-address=127.0.0.1 --remote-debugging-port=0 \
  about:blank >/dev/null
CDP=""
for _ in $(seq 1 200); do
  f=$DESK_HOME/.config/chromium-desktop/DevToolsActivePort
  if [ -s "$f" ]; then
    CDP=http://127.0.0.1:$(head -n1 "$f")
    break
  fi
  sleep 0.1
done
[ -n "$CDP" ] || echo "tasks: Chromium did not start; the browser tasks will fail" >&2

if [ -n "$need_agent" ]; then
  "$BIN/orvik-remote-sim" --addr 127.0.0.1:0 >"$STATE/sim.log" 2>&1 &
  SIM_PID=$!
  SIM_URL=""
  for _ in $(seq 1 100); do
    SIM_URL=$(head -n1 "$STATE/sim.log" 2>/dev/null | awk '/^orvik-remote-sim /{print $2}')
    [ -n "$SIM_URL" ] && break
    sleep 0.1
  done
  [ -n "$SIM_URL" ] || { cat "$STATE/sim.log" >&2; exit 1; }
  export ORVIK_DEVICE=555000111 ORVIK_PASSCODE=424242
  curl -sf -X POST "$SIM_URL/_sim/devices" \
    -d "{\"id\":\"$ORVIK_DEVICE\",\"name\":\"Task Desktop\",\"passcode\":\"$ORVIK_PASSCODE\",\"platform\":\"linux\",\"x11\":\"$DISPLAY_NUM\"}" \
    >/dev/null || { echo "tasks: the stand-in could not add the desktop as a device" >&2; exit 1; }
  OCR=${ORVIK_TASKS_OCR:-builtin:eng}
  "$BIN/orvik-remote-agent" serve --addr 127.0.0.1:0 --server "$SIM_URL" --state "$STATE/agent" \
    --ocr "$OCR" >"$STATE/agent.log" 2>&1 &
  AGENT_PID=$!
  for _ in $(seq 1 100); do
    [ -s "$STATE/agent/orvik-remote-agent.json" ] && grep -q "\"pid\": $AGENT_PID" "$STATE/agent/orvik-remote-agent.json" && break
    sleep 0.1
  done
  export ORVIK_API ORVIK_TOKEN ORVIK_SIM_URL=$SIM_URL ORVIK_OCR=$OCR ORVIK_AGENT_BIN=$BIN/orvik-remote-agent
  ORVIK_API=$(sed -n 's/.*"addr": "\(.*\)".*/\1/p' "$STATE/agent/orvik-remote-agent.json")
  ORVIK_TOKEN=$(sed -n 's/.*"token": "\(.*\)".*/\1/p' "$STATE/agent/orvik-remote-agent.json")
fi

mkdir -p "$STATE/homes"
args=()
for p in "${POLICIES[@]}"; do args+=(--policy "$p"); done
[ -n "$OUT" ] && args+=(--out "$OUT")
NODE_PATH=$ROOT/tests/browser/node_modules /usr/bin/python3 -W ignore bench/tasks/runner.py "${args[@]}" \
  --seed "$SEED" --desktop "$DESK" --desktop-script "$DESKTOP_SH" --cdp "$CDP" --homes "$STATE/homes" \
  "${TASKS[@]}"
