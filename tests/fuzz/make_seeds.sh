#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target under tests/fuzz/<target>/. The seeds are small
# requests and messages of the shapes the unit tests and the stand-in device use, and pictures
# and ffmpeg output made by the real ffmpeg. Findings are kept beside them as crash-* files;
# this script leaves those alone.
set -euo pipefail
cd "$(dirname "$0")"
T=fuzz-token

seed() {  # seed <target> <name> <printf format> [args...]
  local dir=$1 name=$2
  shift 2
  mkdir -p "$dir"
  # shellcheck disable=SC2059
  printf "$@" >"$dir/$name"
}

# ---- pictures and ffmpeg output --------------------------------------------------------------
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
ff -f lavfi -i testsrc=size=16x12:rate=1 -frames:v 1 "$tmp/rgb.png"
ff -f lavfi -i testsrc=size=16x12:rate=1 -frames:v 1 -pix_fmt gray "$tmp/gray.png"
ff -f lavfi -i testsrc=size=16x12:rate=1 -frames:v 1 -pix_fmt rgba "$tmp/rgba.png"
ff -f lavfi -i testsrc=size=16x12:rate=1 -frames:v 1 -q:v 5 "$tmp/rgb.jpg"
ff -f lavfi -i testsrc=size=16x12:rate=1 -frames:v 1 -pix_fmt gray -q:v 5 "$tmp/gray.jpg"
mkdir -p fuzz_image
for f in rgb.png gray.png rgba.png rgb.jpg gray.jpg; do cp "$tmp/$f" "fuzz_image/$f"; done
# The decoder's output: Motion JPEG, images back to back, as the session's ffmpeg writes it.
ff -f lavfi -i testsrc=size=16x12:rate=5 -frames:v 3 -f mjpeg -q:v 5 "$tmp/out.mjpeg"
mkdir -p fuzz_jpeg_cutter
cp "$tmp/out.mjpeg" fuzz_jpeg_cutter/three_images
{ printf 'junk\xff'; head -c 200 "$tmp/out.mjpeg"; } >fuzz_jpeg_cutter/junk_then_partial

# ---- OCR table ---------------------------------------------------------------------------------
tsvh='level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n'
seed fuzz_ocr_tsv words "${tsvh}1\t1\t0\t0\t0\t0\t0\t0\t640\t480\t-1\t\n5\t1\t1\t1\t1\t1\t36\t92\t60\t18\t96.5\tFile\n5\t1\t1\t1\t1\t2\t104\t92\t44\t18\t91\tEdit\n5\t1\t1\t1\t2\t1\t36\t130\t120\t20\t12\tnoise\nedit"
seed fuzz_ocr_tsv columns 'text\tconf\twidth\theight\tleft\ttop\n送信\t88\t40\t20\t300\t400\nOK\t95\t30\t20\t350\t400\n送信 OK'
seed fuzz_ocr_tsv plain 'Hello world\nsecond line\n'

# ---- device messages: selector | length (2 bytes) | payload ------------------------------------
msg() {  # msg <selector> <payload file>: appends one framed message to stdout
  local n
  n=$(stat -c %s "$2")
  printf "\\x$(printf %02x "$1")\\x$(printf %02x $((n >> 8)))\\x$(printf %02x $((n & 255)))"
  cat "$2"
}
ctrl() { printf '%s' "$1" >"$tmp/p"; msg 0 "$tmp/p"; }
# A JPEG part: coding 1, seq (4), index (2), count (2), w (2), h (2), flags, bytes.
part() {  # part <seq> <index> <count> <flags> <bytes file>
  { printf '\x01\x00\x00\x00'"\\x$(printf %02x "$1")"'\x00'"\\x$(printf %02x "$2")"'\x00'"\\x$(printf %02x "$3")"
    printf '\x00\x10\x00\x0c'"\\x$(printf %02x "$4")"; cat "$5"; } >"$tmp/p"
  msg 1 "$tmp/p"
}
mkdir -p fuzz_device
head -c 300 "$tmp/rgb.jpg" >"$tmp/a"
tail -c +301 "$tmp/rgb.jpg" >"$tmp/b"
{
  ctrl '{"t":"auth_ok","name":"desk","platform":"windows","monitors":[{"id":1,"name":"DISPLAY1","w":1920,"h":1080,"primary":true}],"peers":[{"name":"me","id":"p1","since":1,"self":true}],"perm":{"input":true,"clip":true,"files":false}}'
  ctrl '{"t":"cursor","x":10,"y":20,"shape":"busy"}'
  part 1 1 2 0 "$tmp/b"
  part 1 0 2 0 "$tmp/a"
  part 2 0 1 1 "$tmp/rgb.jpg"
} >fuzz_device/auth_then_image
{
  ctrl '{"t":"elements","items":[{"name":"OK","role":"button","x":1,"y":2,"w":30,"h":20,"enabled":true,"src":"uia"}],"sources":["uia"],"notes":["partial"]}'
  ctrl '{"t":"clip","text":"copied"}'
  ctrl '{"t":"still_info","from":"device","w":16,"h":12}'
  ctrl '{"t":"perm","input":false}'
  ctrl '{"t":"peers","peers":[{"name":"x","id":"2","since":5,"input":false}]}'
  ctrl '{"t":"stats","fps":10}'
  ctrl '{"t":"auth_fail","remaining":2}'
  ctrl '{"t":"locked","retry_sec":30}'
} >fuzz_device/control
# H.264: coding 2, seq (4), key flag, 2 bytes, w (2), h (2), then Annex B data.
{
  printf '\x02\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x0c\x00\x00\x00\x01\x41\x9a' >"$tmp/p"; msg 1 "$tmp/p"
  printf '\x02\x00\x00\x00\x06\x01\x00\x00\x00\x10\x00\x0c\x00\x00\x00\x01\x09\xf0\x00\x00\x00\x01\x67\x42' >"$tmp/p"; msg 1 "$tmp/p"
  printf 'x' >"$tmp/p"; msg 14 "$tmp/p"
} >fuzz_device/h264

# ---- bridge commands ---------------------------------------------------------------------------
seed fuzz_bridge health '{"type":"cmd","cmdId":"c1","name":"orvik.http","params":{"method":"GET","path":"/healthz"}}'
seed fuzz_bridge open '{"type":"cmd","cmdId":"c2","name":"orvik.http","params":{"method":"POST","path":"/sessions","body":{"device":"123456789","passcode":"1234","fps":5}}}'
seed fuzz_bridge query '{"type":"cmd","cmdId":"c3","name":"orvik.http","params":{"method":"GET","path":"/sessions/0123abcd/frame","query":{"since":"3","timeout_ms":"10"}}}'
seed fuzz_bridge status '{"type":"cmd","cmdId":"c4","name":"orvik.status"}'
seed fuzz_bridge welcome '{"type":"welcome","server":"x"}'

# ---- HTTP requests -----------------------------------------------------------------------------
H='Host: 127.0.0.1:7900\r\n'
A="Authorization: Bearer $T\\r\\n"
seed fuzz_http health "GET /healthz HTTP/1.1\r\n${H}\r\n"
seed fuzz_http open "POST /sessions HTTP/1.1\r\n${H}${A}Content-Type: application/json\r\nContent-Length: 24\r\n\r\n{\"device\":\"123456789\"}\r\n"
seed fuzz_http chunked "POST /sessions/0123abcd/input HTTP/1.1\r\n${H}${A}Transfer-Encoding: chunked\r\n\r\n5\r\n{\"typ\r\n11\r\ne\":\"click\",\"x\":1}\r\n0\r\n\r\n"
seed fuzz_http pipelined "GET /sessions HTTP/1.1\r\n${H}${A}\r\nHEAD / HTTP/1.1\r\n${H}\r\nGET /openapi.json HTTP/1.0\r\n${H}Connection: keep-alive\r\n\r\nGET /templates HTTP/1.1\r\n${H}${A}Connection: close\r\n\r\n"
seed fuzz_http expect "PUT /templates/ok HTTP/1.1\r\n${H}${A}Expect: 100-continue\r\nContent-Length: 4\r\n\r\nabcd"
seed fuzz_http refused "GET /sessions/x/frame?since=1&timeout_ms=5 HTTP/1.1\r\nHost: evil.example\r\n\r\nDELETE /sessions/zz HTTP/1.1\r\n${H}Authorization: Bearer nope\r\n\r\n"
seed fuzz_http bad "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"

# ---- JSON bodies: route selector byte, then the body -------------------------------------------
j() { seed fuzz_api_json "$1" "\\x$(printf %02x "$2")%s" "$3"; }
j open 0 '{"server":"http://127.0.0.1:9","device":"123456789","passcode":"x","name":"n","monitor":"all","fps":10,"scale":0.5,"quality":70}'
j still 1 '{"x":0,"y":0,"w":16,"h":12,"timeout_ms":50}'
j monitor 2 '{"mode":"id","id":2}'
j quality 3 '{"fps":5,"scale":0.75,"quality":60}'
j clipboard 4 '{"text":"hello"}'
j input 5 '{"type":"click","x":10,"y":20,"button":0,"delay_ms":5}'
j input_keys 5 '{"type":"keys","codes":["ControlLeft","KeyA"]}'
j input_target 5 '{"type":"click","text":"OK","exact":true,"threshold":0.5}'
j act 6 '{"inputs":[{"type":"move","x":1,"y":2},{"type":"text","text":"abc"}],"settle_ms":10,"timeout_ms":20,"ignore_busy":true}'
j wait 7 '{"settle_ms":10,"timeout_ms":20}'
j wait_text 7 '{"text":"OK","gone":true,"timeout_ms":20}'
j match 8 '{"image":"'"$(base64 -w0 "$tmp/gray.png")"'","threshold":0.8,"x":0,"y":0,"w":16,"h":12,"max":3}'
j match_named 8 '{"template":"button"}'
j text 9 '{"x":0,"y":0,"w":8,"h":8,"still":false}'
j find_text 10 '{"text":"File","exact":false}'
j elements 11 '{"all":true,"cdp":false,"max":5,"timeout_ms":10}'
j probe 12 '{"text":"OK","template":"button","exact":false}'
mkdir -p fuzz_api_json
{ printf '\x0d'; cat "$tmp/gray.png"; } >fuzz_api_json/template_put
j template_capture 14 '{"x":0,"y":0,"w":8,"h":8,"still":false}'
j computer_click 15 '{"action":"left_click","coordinate":[10,20],"text":"ctrl","screen":{"width":32,"height":20}}'
j computer_key 15 '{"action":"key","text":"ctrl+shift+t"}'
j computer_drag 15 '{"action":"left_click_drag","start_coordinate":[1,2],"coordinate":[5,6]}'
j computer_scroll 15 '{"action":"scroll","coordinate":[5,5],"scroll_direction":"down","scroll_amount":3}'
j computer_zoom 15 '{"action":"zoom","region":[0,0,8,8],"screenshot":true}'
j computer_openai 15 '{"actions":[{"type":"click","x":3,"y":4,"button":"right","keys":["CTRL"]},{"type":"keypress","keys":["CTRL","A"]},{"type":"drag","path":[{"x":1,"y":1},{"x":4,"y":4}]},{"type":"scroll","x":1,"y":1,"scroll_x":0,"scroll_y":200},{"type":"wait"}],"settle_ms":5,"timeout_ms":10}'
j computer_type 15 '{"type":"type","text":"hi"}'

# ---- MCP: a transport byte (0: standard input and output, 1: HTTP), then the messages ----------
mkdir -p fuzz_mcp
S='"sid":"0123abcd"'
call() {  # call <id> <tool> <arguments>
  printf '{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"%s","arguments":%s}}\n' "$1" "$2" "$3"
}
{
  printf '\x00'
  printf '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}}\n'
  printf '{"jsonrpc":"2.0","method":"notifications/initialized"}\r\n'
  printf '{"jsonrpc":"2.0","id":"two","method":"tools/list"}\n\n'
  printf '{"jsonrpc":"2.0","id":3,"method":"ping"}'
} >fuzz_mcp/handshake
{
  printf '\x00'
  call 1 list_sessions '{}'
  call 2 screenshot "{$S,\"max_width\":32,\"max_height\":20,\"region\":{\"x\":0,\"y\":0,\"w\":16,\"h\":12}}"
  call 3 computer "{$S,\"action\":\"left_click\",\"coordinate\":[10,5]}"
  call 4 computer "{$S,\"action\":\"scroll\",\"coordinate\":[5,5],\"scroll_direction\":\"down\",\"scroll_amount\":2}"
  call 5 act "{$S,\"actions\":[{\"type\":\"click\",\"text\":\"OK\"},{\"type\":\"text\",\"text\":\"hi\"}],\"settle_ms\":5,\"timeout_ms\":10,\"until\":{\"text\":\"Done\",\"timeout_ms\":10},\"screenshot\":true}"
  call 6 find "{$S,\"text\":\"File\",\"exact\":false}"
  call 7 elements "{$S,\"all\":true}"
  call 8 read_text "{$S,\"region\":{\"x\":0,\"y\":0,\"w\":8,\"h\":8}}"
  call 9 wait_for "{$S,\"text\":\"OK\",\"gone\":true,\"timeout_ms\":10}"
} >fuzz_mcp/tools
{
  printf '\x00'
  call 1 clipboard_get "{$S}"
  call 2 clipboard_set "{$S,\"text\":\"copied\"}"
  call 3 save_template "{$S,\"name\":\"button\",\"x\":0,\"y\":0,\"w\":8,\"h\":8}"
  call 4 set_display "{$S,\"monitor\":\"all\",\"fps\":5,\"quality\":60}"
  call 5 open_session '{"device":"123456789","passcode":"1234","fps":5}'
  printf '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}}\n'
  call 6 close_session "{$S}"
} >fuzz_mcp/tools_more
{
  printf '\x00'
  printf '[{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"}]\n'
  printf '{"jsonrpc":"1.0","id":1,"method":"ping"}\n{"jsonrpc":"2.0","id":{},"method":"ping"}\n{"jsonrpc":"2.0","id":2,"method":7}\n'
  printf '{"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2024-11-05","io.modelcontextprotocol/clientCapabilities":{}}}}\n'
  printf '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}}\n{"jsonrpc":"2.0","id":5,"result":{}}\n{not json\n'
} >fuzz_mcp/bad
M='"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}'
{
  printf '\x01MCP-Protocol-Version: 2026-07-28\nMcp-Method: tools/call\nMcp-Name: =?base64?c2NyZWVuc2hvdA==?=\n\n'
  printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"screenshot","arguments":{%s},%s}}' "$S" "$M"
} >fuzz_mcp/http_stateless_call
{
  printf '\x01MCP-Protocol-Version: 2026-07-28\nMcp-Method: server/discover\nOrigin: http://localhost:3000\n\n'
  printf '{"jsonrpc":"2.0","id":"d","method":"server/discover","params":{%s}}' "$M"
} >fuzz_mcp/http_discover
{
  printf '\x01Origin: http://example.test\n\n{"jsonrpc":"2.0","id":1,"method":"ping"}'
} >fuzz_mcp/http_origin
{
  printf '\x01MCP-Protocol-Version: 2025-11-25\n\n{"jsonrpc":"2.0","method":"notifications/initialized"}'
} >fuzz_mcp/http_notification

# ---- the recognition engine's framing: written by the protocol's own writer --------------------
if [ -x ../../build/fuzz/bin/fuzz_ocr_worker ]; then
  mkdir -p fuzz_ocr_worker
  ORVIK_FUZZ_WRITE_SEEDS="$PWD/fuzz_ocr_worker" ../../build/fuzz/bin/fuzz_ocr_worker
else
  echo "make_seeds: build fuzz_ocr_worker (cmake --preset fuzz) to write its seeds" >&2
fi
