#!/usr/bin/env bash
# Local API figures, side by side with nginx in the same run:
#   1. GET /healthz over keep-alive vs nginx serving a static file of the same size;
#   2. GET /sessions/{sid}/frame for a ~200 KB frame (16 connections) vs nginx serving those bytes;
#   3. long-poll wake-up: device's send -> answer's last byte, with 1 and with 200 waiting requests.
# Usage: bench/http/run.sh            (builds the release preset's targets first)
# Env:   ORVIK_BENCH_SECONDS (wrk duration, default 10), ORVIK_BENCH_ROUNDS (wake-up rounds, default 100)
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/setup
scripts/build release --target orvik-remote-agent orvik-remote-sim bench_http >/dev/null
BIN=build/release/bin
SECS="${ORVIK_BENCH_SECONDS:-10}"
ROUNDS="${ORVIK_BENCH_ROUNDS:-100}"

source bench/stand_in.sh http
start_stand_in

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# nginx with one worker (the agent serves from one thread), no logging, keep-alive without limit.
NGINX_PORT=$(freeport)
mkdir -p "$TMP/nginx/www" "$TMP/nginx/logs"
cat >"$TMP/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 10000000;
  keepalive_timeout 60s;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  types { application/json json; image/jpeg jpg; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $TMP/nginx/www;
  }
}
CONF

# The same bytes for nginx: the health answer as it is now, and the session's frame.
curl -s "http://$ADDR/healthz" >"$TMP/nginx/www/healthz.json"
SID=$("$BIN/bench_http" frame-session "$SIM_URL" "$ADDR" "$TOKEN" 2200 1400 85 "$TMP/nginx/www/frame.jpg" 900000001)
FRAME_BYTES=$(stat -c %s "$TMP/nginx/www/frame.jpg")
HEALTH_BYTES=$(stat -c %s "$TMP/nginx/www/healthz.json")
curl -s "http://$ADDR/healthz" >"$TMP/nginx/www/healthz.json"  # now with the session's report
HEALTH_BYTES=$(stat -c %s "$TMP/nginx/www/healthz.json")

# nginx's worker runs as an unprivileged user when started as root: let it read the files.
chmod a+rx "$TMP" "$TMP/nginx" "$TMP/nginx/www"
chmod a+r "$TMP/nginx/www/"*
nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
for _ in $(seq 1 50); do curl -sf "http://127.0.0.1:$NGINX_PORT/healthz.json" >/dev/null && break; sleep 0.1; done

# wrk: requests/s and the 99th percentile latency.
run_wrk() {  # conns url [header]
  local out
  if [ -n "${3:-}" ]; then
    out=$(wrk -t2 -c"$1" -d"${SECS}s" --latency -H "$3" "$2")
  else
    out=$(wrk -t2 -c"$1" -d"${SECS}s" --latency "$2")
  fi
  local rps p99 errs
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  errs=$(awk '/Non-2xx|Socket errors/{printf "%s ", $0}' <<<"$out")
  echo "$rps $p99 ${errs:-none}"
}

echo "== GET /healthz ($HEALTH_BYTES bytes), keep-alive, 2 threads x 16 connections, ${SECS}s each" >&2
read -r A_RPS A_P99 A_ERR <<<"$(run_wrk 16 "http://$ADDR/healthz")"
read -r N_RPS N_P99 N_ERR <<<"$(run_wrk 16 "http://127.0.0.1:$NGINX_PORT/healthz.json")"
echo "== GET /sessions/{sid}/frame ($FRAME_BYTES bytes), keep-alive, 16 connections" >&2
read -r AF_RPS AF_P99 AF_ERR <<<"$(run_wrk 16 "http://$ADDR/sessions/$SID/frame" "Authorization: Bearer $TOKEN")"
read -r NF_RPS NF_P99 NF_ERR <<<"$(run_wrk 16 "http://127.0.0.1:$NGINX_PORT/frame.jpg")"

echo "== long-poll wake-up, $ROUNDS rounds" >&2
# 200 answers are measured twice. Left to the scheduler, the kernel often moves the woken
# client onto the core that is writing the answers, and the two take turns there while the
# other core idles; so they are measured once more with the client and serve on cores of their
# own (core 0 and core 1), as a caller on another machine would be. Pinning has its own cost on
# a virtual machine: an idle pinned core must be woken by the host, which now and then takes
# milliseconds, so the single waiter is measured unpinned. A bare process writing the same
# answers shows the floor the kernel sets on this machine, both ways.
W200_ROUNDS=$((ROUNDS / 4 > 5 ? ROUNDS / 4 : 5))
read -r _ W1_R W1_B W1_P50 W1_P99 W1_MAX <<<"$("$BIN/bench_http" longpoll "$SIM_URL" "$ADDR" "$TOKEN" 1 "$ROUNDS" 900000002)"
CLIENT_PIN=()
SERVER_CPU=-1
if [ "$(nproc)" -ge 2 ]; then
  CLIENT_PIN=(taskset -c 0)
  SERVER_CPU=1
  taskset -a -p -c 1 "$AGENT_PID" >/dev/null
fi
read -r _ W200_R W200_B W200_P50 W200_P99 W200_MAX <<<"$("${CLIENT_PIN[@]}" "$BIN/bench_http" longpoll "$SIM_URL" "$ADDR" "$TOKEN" 200 "$W200_ROUNDS" 900000003)"
read -r _ B200_R B200_B B200_P50 B200_P99 B200_MAX <<<"$("${CLIENT_PIN[@]}" "$BIN/bench_http" bare 200 "$W200_ROUNDS" "$W200_B" "$SERVER_CPU")"
taskset -a -p -c "0-$(($(nproc) - 1))" "$AGENT_PID" >/dev/null
read -r _ U200_R U200_B U200_P50 U200_P99 U200_MAX <<<"$("$BIN/bench_http" longpoll "$SIM_URL" "$ADDR" "$TOKEN" 200 "$W200_ROUNDS" 900000004)"
read -r _ UB200_R UB200_B UB200_P50 UB200_P99 UB200_MAX <<<"$("$BIN/bench_http" bare 200 "$W200_ROUNDS" "$W200_B" -1)"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.0f %%", 100*a/b; else print "-" }'; }
cat <<TABLE

| what | orvik-remote-agent | nginx (1 worker) | agent / nginx |
| --- | --- | --- | --- |
| GET /healthz, $HEALTH_BYTES B, 16 conns: req/s | $A_RPS | $N_RPS | $(ratio "$A_RPS" "$N_RPS") |
| GET /healthz: p99 | $A_P99 | $N_P99 | |
| GET frame, $FRAME_BYTES B, 16 conns: req/s | $AF_RPS | $NF_RPS | $(ratio "$AF_RPS" "$NF_RPS") |
| GET frame: p99 | $AF_P99 | $NF_P99 | |

errors: agent healthz: $A_ERR; nginx healthz: $N_ERR; agent frame: $AF_ERR; nginx frame: $NF_ERR

| long-poll wake-up (device send -> last byte) | frame bytes | rounds | p50 ms | p99 ms | max ms |
| --- | --- | --- | --- | --- | --- |
| 1 waiting request | $W1_B | $W1_R | $W1_P50 | $W1_P99 | $W1_MAX |
| 200 waiting requests on one session, own cores | $W200_B | $W200_R | $W200_P50 | $W200_P99 | $W200_MAX |
| peer: bare writer, the same 200 answers (signal -> last byte), own cores | $B200_B | $B200_R | $B200_P50 | $B200_P99 | $B200_MAX |
| 200 waiting requests, not pinned | $U200_B | $U200_R | $U200_P50 | $U200_P99 | $U200_MAX |
| peer: bare writer, not pinned | $UB200_B | $UB200_R | $UB200_P50 | $UB200_P99 | $UB200_MAX |
TABLE
