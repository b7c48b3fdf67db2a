#!/usr/bin/env bash
# Shuts `serve` down while 100 frame long-polls and a text recognition run are in flight and
# checks that the sanitizers saw nothing: waits whose coroutines are torn down at exit must not
# leave their timers behind in a session's notifiers, and nothing may be touched after it is
# freed. Usage: shutdown_under_load.sh BIN_DIR (a build with ORVIK_SANITIZE=ON).
set -euo pipefail
bin="${1:?usage: $0 BIN_DIR}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/orvik-remote-sim" --addr 127.0.0.1:0 >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do grep -q http "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
sim="$(awk '{print $2; exit}' "$work/sim.out")"
curl -fsS -X POST "$sim/_sim/devices" \
  -d '{"id":"555000999","name":"Shutdown Box","platform":"linux","w":320,"h":200,"passcode":"2468","iters":1000}' >/dev/null

# An OCR command that is still reading when the service stops.
cat >"$work/slow-ocr" <<'OCR'
#!/bin/sh
cat >/dev/null
sleep 20
OCR
chmod +x "$work/slow-ocr"

ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=99 UBSAN_OPTIONS=print_stacktrace=1 \
  "$bin/orvik-remote-agent" serve --addr 127.0.0.1:0 --state "$work/state" --server "$sim" \
  --ocr "$work/slow-ocr" >"$work/serve.out" 2>"$work/serve.err" &
serve=$!
pids+=($serve)
for _ in $(seq 200); do [ -s "$work/state/orvik-remote-agent.json" ] && break; sleep 0.1; done
addr="$(sed -n 's/.*"addr": "\([^"]*\)".*/\1/p' "$work/state/orvik-remote-agent.json")"
token="$(sed -n 's/.*"token": "\([^"]*\)".*/\1/p' "$work/state/orvik-remote-agent.json")"
auth="Authorization: Bearer $token"
sid="$(curl -fsS -H "$auth" -X POST "http://$addr/sessions" -d '{"device":"555000999","passcode":"2468"}' |
  sed -n 's/.*"sid":"\([^"]*\)".*/\1/p')"
[ -n "$sid" ] || { echo "shutdown check: no session"; cat "$work/serve.err"; exit 1; }

for _ in $(seq 100); do
  curl -s -o /dev/null -H "$auth" --max-time 60 \
    "http://$addr/sessions/$sid/frame?since_seq=4294967295&timeout_ms=600000" &
  pids+=($!)
done
curl -s -o /dev/null -H "$auth" --max-time 60 -X POST "http://$addr/sessions/$sid/text" -d '{}' &
pids+=($!)
sleep 2
pgrep -f "$work/slow-ocr" >/dev/null || { echo "shutdown check: the OCR run did not start"; exit 1; }

kill -INT "$serve"
status=0
wait "$serve" || status=$?
if [ "$status" -ne 0 ] || grep -qE "AddressSanitizer|LeakSanitizer|runtime error" "$work/serve.err"; then
  echo "shutdown check: serve ended with status $status"
  cat "$work/serve.err"
  exit 1
fi
echo "shutdown check: clean (100 long-polls and an OCR run in flight)"
