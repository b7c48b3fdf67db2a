#!/usr/bin/env bash
# Resident memory of `serve` per idle open session, beside the frames it holds.
# Starts the stand-in service and `serve`, adds N small devices (160x120, 1 frame/s, no stats),
# opens one session to each, waits for every first frame, lets them go idle, then reads VmRSS
# of `serve` before and after and divides by N. The frame bytes (what the sessions must hold
# anyway) are summed from the frames themselves.
# Usage: bench/viewer/idle_memory.sh [N=100]
set -euo pipefail
cd "$(dirname "$0")/../.."
N="${1:-100}"

scripts/build release --target orvik-remote-agent orvik-remote-sim >/dev/null
BIN=build/release/bin
source bench/stand_in.sh mem
start_stand_in
AUTH="Authorization: Bearer $TOKEN"
rss() { awk '/^VmRSS:/{print $2}' "/proc/$AGENT_PID/status"; }

# One session first, so that the libraries, pools and caches every session shares are in place.
add_and_open() {  # id -> sid
  curl -sf -X POST "$SIM_URL/_sim/devices" \
    -d "{\"id\":\"$1\",\"passcode\":\"1\",\"w\":160,\"h\":120,\"fps\":1,\"iters\":1000,\"stats_sec\":0}" >/dev/null
  curl -sf -X POST "http://$ADDR/sessions" -H "$AUTH" -d "{\"device\":\"$1\",\"passcode\":\"1\"}" |
    sed -n 's/.*"sid":"\([^"]*\)".*/\1/p'
}
FIRST=$(add_and_open 700000000)
curl -sf -o /dev/null "http://$ADDR/sessions/$FIRST/frame?timeout_ms=10000" -H "$AUTH"
sleep 2
BEFORE=$(rss)

FRAME_BYTES=0
for i in $(seq 1 "$N"); do
  SID=$(add_and_open $((700000000 + i)))
  [ -n "$SID" ] || { echo "open $i failed" >&2; exit 1; }
  B=$(curl -sf -o /dev/null -w '%{size_download}' "http://$ADDR/sessions/$SID/frame?timeout_ms=10000" -H "$AUTH")
  FRAME_BYTES=$((FRAME_BYTES + B))
done
sleep 5  # idle: nothing changes on the devices' screens
AFTER=$(rss)

awk -v n="$N" -v b="$BEFORE" -v a="$AFTER" -v f="$FRAME_BYTES" 'BEGIN {
  per = (a - b) / n; fr = f / n / 1024;
  printf "| sessions | RSS before KiB | RSS after KiB | per session KiB | of which frame KiB | per session beyond the frame KiB |\n";
  printf "| --- | --- | --- | --- | --- | --- |\n";
  printf "| %d | %d | %d | %.1f | %.1f | %.1f |\n", n, b, a, per, fr, per - fr;
}'
