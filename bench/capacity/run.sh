#!/usr/bin/env bash
# How many 10 fps sessions one machine carries: JPEG devices first, then H.264 devices, each
# series against a fresh stand-in service and `serve`. Per step (1, 5, 10, 20, 40, ... sessions)
# bench_capacity reports frame latency (device send -> long-poll reader), CPU of `serve`, of its
# ffmpeg children and of the stand-in, and `serve`'s resident memory; a series stops at the
# step where p99 passes 100 ms or the machine is saturated. Then the table is printed and the
# curves are drawn into docs/capacity.png.
# Usage: nice -n 5 bench/capacity/run.sh      (builds the release preset's targets first)
# Env:   ORVIK_CAPACITY_SECONDS (measured seconds per step, default 15),
#        ORVIK_CAPACITY_STEPS_JPEG (default 1,5,10,20,40,80,120,160,240,320,480,640),
#        ORVIK_CAPACITY_STEPS_H264 (default 1,3,5,7,10,15,20,30,40,60,80: H.264 costs more a session),
#        ORVIK_CAPACITY_CODECS (default "jpeg h264"),
#        ORVIK_CAPACITY_OUT (the steps as JSON lines, default bench/capacity/results.jsonl),
#        ORVIK_CAPACITY_PNG (default docs/capacity.png)
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/setup
scripts/build release --target orvik-remote-agent orvik-remote-sim bench_capacity >/dev/null
BIN=build/release/bin
SECS="${ORVIK_CAPACITY_SECONDS:-15}"
STEPS_JPEG="${ORVIK_CAPACITY_STEPS_JPEG:-1,5,10,20,40,80,120,160,240,320,480,640}"
STEPS_H264="${ORVIK_CAPACITY_STEPS_H264:-1,3,5,7,10,15,20,30,40,60,80}"
CODECS="${ORVIK_CAPACITY_CODECS:-jpeg h264}"
OUT="${ORVIK_CAPACITY_OUT:-bench/capacity/results.jsonl}"
PNG="${ORVIK_CAPACITY_PNG:-docs/capacity.png}"

# The temporary directory, the stand-in service and `serve`, all ended at exit (stand_in.sh's trap).
source bench/stand_in.sh capacity

# Ends this series' programs (by their own ids) and waits for them, at most 10 s each.
stop_stand_in() {
  local p
  for p in "$AGENT_PID" "$SIM_PID"; do
    kill -TERM "$p" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}

: >"$OUT"
for codec in $CODECS; do
  rm -rf "$TMP/state" "$TMP/agent.log" "$TMP/sim.log"
  start_stand_in
  SIM_PID=${PIDS[-2]}
  if [ "$codec" = h264 ]; then STEPS=$STEPS_H264; else STEPS=$STEPS_JPEG; fi
  echo "== $codec: steps $STEPS, ${SECS}s each (load average now: $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  # The client has a deadline on every wait; this is the last resort against a hang.
  timeout --kill-after=10 900 "$BIN/bench_capacity" "$SIM_URL" "$ADDR" "$TOKEN" "$AGENT_PID" "$SIM_PID" \
    "$codec" "$STEPS" "$SECS" "$OUT" || echo "bench_capacity ended with status $? ($codec)" >&2
  stop_stand_in
done

/usr/bin/python3 bench/capacity/plot.py "$OUT" "$PNG"
