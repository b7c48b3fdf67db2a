# Sourced by the benchmark scripts: a temporary directory cleaned up at exit, and the stand-in
# service with `serve` pointed at it. After start_stand_in: SIM_URL, ADDR, TOKEN, AGENT_PID.
# Needs BIN (the directory of the programs) and a name for the temporary directory.

TMP=$(mktemp -d "/tmp/orvik-bench-$1-XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

start_stand_in() {
  "$BIN/orvik-remote-sim" --addr 127.0.0.1:0 >"$TMP/sim.log" 2>&1 &
  PIDS+=($!)
  SIM_URL=""
  for _ in $(seq 1 100); do
    SIM_URL=$(head -n1 "$TMP/sim.log" 2>/dev/null | awk '/^orvik-remote-sim /{print $2}')
    [ -n "$SIM_URL" ] && break
    sleep 0.1
  done
  [ -n "$SIM_URL" ] || { cat "$TMP/sim.log" >&2; exit 1; }

  "$BIN/orvik-remote-agent" serve --addr 127.0.0.1:0 --server "$SIM_URL" --state "$TMP/state" >"$TMP/agent.log" 2>&1 &
  AGENT_PID=$!
  PIDS+=($AGENT_PID)
  for _ in $(seq 1 100); do
    [ -s "$TMP/state/orvik-remote-agent.json" ] && grep -q '"token"' "$TMP/state/orvik-remote-agent.json" &&
      grep -q '^画面:' "$TMP/agent.log" 2>/dev/null && break
    sleep 0.1
  done
  ADDR=$(sed -n 's/.*"addr": "\(.*\)".*/\1/p' "$TMP/state/orvik-remote-agent.json")
  TOKEN=$(sed -n 's/.*"token": "\(.*\)".*/\1/p' "$TMP/state/orvik-remote-agent.json")
  [ -n "$ADDR" ] && [ -n "$TOKEN" ] || { cat "$TMP/agent.log" >&2; exit 1; }
}
