# Sourced by run.sh and grounding.sh: starts the desktop, Chromium once, the stand-in with the
# desktop as a device, and `serve` processes, and ends them all on exit. Expects ROOT, STATE.

BIN=${ORVIK_BIN_DIR:-$ROOT/build/release/bin}
DESKTOP_SH=$(realpath "${ORVIK_DESKTOP_SH:-$ROOT/tools/desktop/desktop.sh}")
DESK=$STATE/desktop
STACK_PIDS=()
STACK_CLEAN=${STACK_CLEAN:-}

stack_cleanup() {
  local p
  for p in "${STACK_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  "$DESKTOP_SH" stop "$DESK" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  [ -n "$STACK_CLEAN" ] && rm -rf "$STATE"
  return 0
}
trap stack_cleanup EXIT INT TERM

stack_build() {
  if [ ! -x "$BIN/orvik-remote-agent" ] || [ ! -x "$BIN/orvik-remote-sim" ]; then
    "$ROOT/scripts/build" release --target orvik-remote-agent orvik-remote-sim >/dev/null
  fi
}

# The desktop and Chromium (kiosk, accessibility on, DevTools on loopback for resetting it).
stack_desktop() {
  "$DESKTOP_SH" start "$DESK" >/dev/null
  DISPLAY_NUM=$(sed -n 's/^DISPLAY=//p' "$DESK/desktop.env")
  DESK_HOME=$(sed -n 's/^HOME=//p' "$DESK/desktop.env")
  "$DESKTOP_SH" run "$DESK" -- chromium --remote-debugging-address=127.0.0.1 --remote-debugging-port=0 \
    about:blank >/dev/null
  CDP=""
  local f=$DESK_HOME/.config/chromium-desktop/DevToolsActivePort
  for _ in $(seq 1 200); do
    if [ -s "$f" ]; then
      CDP=http://127.0.0.1:$(head -n1 "$f")
      break
    fi
    sleep 0.1
  done
  [ -n "$CDP" ] || echo "tasks: Chromium did not start; the browser tasks will fail" >&2
}

# The stand-in service with the desktop as device ORVIK_DEVICE.
stack_sim() {
  "$BIN/orvik-remote-sim" --addr 127.0.0.1:0 >"$STATE/sim.log" 2>&1 &
  STACK_PIDS+=($!)
  SIM_URL=""
  for _ in $(seq 1 100); do
    SIM_URL=$(head -n1 "$STATE/sim.log" 2>/dev/null | awk '/^orvik-remote-sim /{print $2}')
    [ -n "$SIM_URL" ] && break
    sleep 0.1
  done
  [ -n "$SIM_URL" ] || { cat "$STATE/sim.log" >&2; exit 1; }
  export ORVIK_SIM_URL=$SIM_URL ORVIK_DEVICE=555000111 ORVIK_PASSCODE=424242
  curl -sf -X POST "$SIM_URL/_sim/devices" \
    -d "{\"id\":\"$ORVIK_DEVICE\",\"name\":\"Task Desktop\",\"passcode\":\"$ORVIK_PASSCODE\",\"platform\":\"linux\",\"x11\":\"$DISPLAY_NUM\",\"xauthority\":\"$DESK/Xauthority\"}" \
    >/dev/null || { echo "tasks: the stand-in could not add the desktop as a device" >&2; exit 1; }
}

# stack_serve NAME OCR: a `serve` on a free loopback port; sets SERVE_ADDR and SERVE_TOKEN.
stack_serve() {
  local name=$1 ocr=$2 dir=$STATE/serve-$1 pid
  mkdir -p "$dir"
  "$BIN/orvik-remote-agent" serve --addr 127.0.0.1:0 --server "$SIM_URL" --state "$dir" --ocr "$ocr" \
    >"$STATE/serve-$name.log" 2>&1 &
  pid=$!
  STACK_PIDS+=($pid)
  for _ in $(seq 1 100); do
    [ -s "$dir/orvik-remote-agent.json" ] && grep -q "\"pid\": $pid" "$dir/orvik-remote-agent.json" && break
    sleep 0.1
  done
  SERVE_ADDR=$(sed -n 's/.*"addr": "\(.*\)".*/\1/p' "$dir/orvik-remote-agent.json")
  SERVE_TOKEN=$(sed -n 's/.*"token": "\(.*\)".*/\1/p' "$dir/orvik-remote-agent.json")
  [ -n "$SERVE_ADDR" ] || { cat "$STATE/serve-$name.log" >&2; exit 1; }
}
