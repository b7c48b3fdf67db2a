#!/usr/bin/env bash
# Builds the Debian package from a build tree, checks it the way a distribution would (control
# fields, lintian, file list, stripped binary, the manual page through man), unpacks it into a
# scratch root with dpkg-deb -x and runs the program from there: version, help, and serve
# against the stand-in service, with a session and a text recognition by the built-in engine
# (its worker is the installed binary itself). Then `cmake --install` into a scratch prefix.
#   package_test.sh BUILD_DIR VERSION
# Nothing outside a temporary folder is touched: HOME and the state folder are private.
set -euo pipefail
build="$(cd "${1:?usage: $0 BUILD_DIR VERSION}" && pwd)"
version="${2:?usage: $0 BUILD_DIR VERSION}"
work="$(mktemp -d "${TMPDIR:-/tmp}/orvik-package.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" LC_ALL=C.UTF-8
mkdir -p "$HOME"
fail() { echo "package test: $*" >&2; exit 1; }
has() { grep -qF -- "$2" <<<"$1" || fail "$3: no '$2' in: $1"; }
step() { echo "-- $* ($(( $(date +%s%N) / 1000000 - t0 )) ms)"; }
t0=$(( $(date +%s%N) / 1000000 ))

# --- the package ---
# gzip instead of the shipped package's xz: the same files, 4 s less compressing.
cpack --config "$build/CPackConfig.cmake" -B "$work/out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip \
  >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
deb="${debs[0]}"
arch="$(dpkg --print-architecture)"
[ "$(basename "$deb")" = "orvik-remote-agent_${version}-1_${arch}.deb" ] || fail "file name $(basename "$deb")"
step "cpack"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orvik-remote-agent ] || fail "Package: $(field Package)"
[ "$(field Version)" = "${version}-1" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Recommends)" = "ffmpeg, tesseract-ocr, tesseract-ocr-eng" ] || fail "Recommends: $(field Recommends)"
# Depends comes from the libraries the binary links (dpkg-shlibdeps), with versions. (The
# names are matched by their stem: distributions add suffixes such as t64.)
depends="$(field Depends)"
for lib in libc6 'libstdc\+\+6' libssl3 libcurl4 libtesseract libturbojpeg libspng libboost-url; do
  grep -qE "(^|, )${lib}[^ ,]* \(>= " <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# lintian as a distribution runs it; an error fails, warnings are shown.
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian found errors"; }
cat "$work/lintian.log"
step "lintian"

# --- unpacked into a scratch root ---
root="$work/root"
dpkg-deb -x "$deb" "$root"
contents="$(cd "$root" && find . -type f -o -type l | sort)"
want=(
  ./usr/bin/orvik-remote-agent
  ./usr/lib/systemd/user/orvik-remote-agent.service
  ./usr/share/doc/orvik-remote-agent/README.md
  ./usr/share/doc/orvik-remote-agent/changelog.Debian.gz
  ./usr/share/doc/orvik-remote-agent/copyright
  ./usr/share/doc/orvik-remote-agent/examples/agent.env
  ./usr/share/doc/orvik-remote-agent/openapi.json
  ./usr/share/lintian/overrides/orvik-remote-agent
  ./usr/share/man/man1/orvik-remote-agent.1.gz
)
[ "$contents" = "$(printf '%s\n' "${want[@]}")" ] || fail "files in the package:
$contents"
has "$(file -b "$root/usr/bin/orvik-remote-agent")" ", stripped" "the installed binary"
has "$(zcat "$root/usr/share/doc/orvik-remote-agent/changelog.Debian.gz" | head -1)" \
  "orvik-remote-agent (${version}-1) " "changelog.Debian.gz"

# The unit runs the installed program with the state folder under the user's config home and
# reads its options from the environment file it names.
unit="$root/usr/lib/systemd/user/orvik-remote-agent.service"
has "$(cat "$unit")" "ExecStart=/usr/bin/orvik-remote-agent serve --state %E/orvik-remote \$ORVIK_AGENT_ARGS" "unit"
has "$(cat "$unit")" "EnvironmentFile=-%E/orvik-remote/agent.env" "unit"
has "$(cat "$unit")" "Restart=on-failure" "unit"
if command -v systemd-analyze >/dev/null; then
  # Checked offline as a user unit (no service manager or bus is asked; the runtime folder is
  # a private one), with the program and the manual page that its ExecStart and Documentation
  # name taken from the scratch root.
  mkdir -p "$work/unit" "$work/run"
  chmod 700 "$work/run"
  sed "s|/usr/bin/orvik-remote-agent|$root/usr/bin/orvik-remote-agent|" "$unit" >"$work/unit/orvik-remote-agent.service"
  XDG_RUNTIME_DIR="$work/run" MANPATH="$root/usr/share/man" \
    systemd-analyze --user verify "$work/unit/orvik-remote-agent.service" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "systemd-analyze verify"; }
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify warns"; }
fi

# The manual page as man shows it, with groff's warnings on (as lintian asks for them).
page="$root/usr/share/man/man1/orvik-remote-agent.1.gz"
MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" >/dev/null 2>"$work/man.err"
[ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "man reports problems in the page"; }
# Words only, one blank between them: where man breaks a line is not the point here.
shown="$(MANWIDTH=80 MANPAGER=cat man --nh --nj -l "$page" | col -bx | tr -s ' \n' '  ')"
for s in "NAME" "orvik-remote-agent - local HTTP API" "SYNOPSIS" "OPTIONS" "--addr" \
         "ORVIK_SERVER" "orvik-remote-agent ${version}" "systemctl --user enable --now"; do
  has "$shown" "$s" "man -l"
done
step "package contents, unit, manual page"

# --- the installed program ---
bin="$root/usr/bin/orvik-remote-agent"
has "$("$bin" version)" "$version" "version"
help="$("$bin" help 2>&1)" || fail "help ended with status $?"
has "$help" "orvik-remote-agent serve" "help"

"$build/bin/orvik-remote-sim" --addr 127.0.0.1:0 >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do grep -q http "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
sim="$(awk '{print $2; exit}' "$work/sim.out")"
[ -n "$sim" ] || { cat "$work/sim.err"; fail "the stand-in did not start"; }

state="$work/state"
"$bin" serve --addr 127.0.0.1:0 --state "$state" --server "$sim" --ocr builtin:eng \
  >"$work/serve.out" 2>"$work/serve.err" &
serve=$!
pids+=($serve)
for _ in $(seq 200); do [ -s "$state/orvik-remote-agent.json" ] && break; sleep 0.1; done
[ -s "$state/orvik-remote-agent.json" ] || { cat "$work/serve.err"; fail "serve wrote no state file"; }
addr="$(sed -n 's/.*"addr": *"\([^"]*\)".*/\1/p' "$state/orvik-remote-agent.json")"
token="$(sed -n 's/.*"token": *"\([^"]*\)".*/\1/p' "$state/orvik-remote-agent.json")"
has "$(curl -fsS --max-time 10 "http://$addr/healthz")" "\"$version\"" "/healthz"
auth="Authorization: Bearer $token"
opened="$(curl -fsS --max-time 30 -H "$auth" -X POST "http://$addr/sessions" -d '{"device":"123456789","passcode":"246810"}')"
sid="$(sed -n 's/.*"sid":"\([^"]*\)".*/\1/p' <<<"$opened")"
[ -n "$sid" ] || fail "no session: $opened"
found="$(curl -fsS --max-time 60 -H "$auth" -X POST "http://$addr/sessions/$sid/find-text" \
  -d '{"text":"Cancel","still":false}')" || fail "find-text failed"
grep -qE '"count":[1-9]' <<<"$found" || fail "find-text through the installed binary's recognition workers: $found"
kill -TERM "$serve"
for _ in $(seq 200); do kill -0 "$serve" 2>/dev/null || break; sleep 0.1; done
kill -0 "$serve" 2>/dev/null && { kill -KILL "$serve"; fail "serve still runs 20 s after SIGTERM"; }
status=0
wait "$serve" || status=$?
[ "$status" -eq 0 ] || { cat "$work/serve.err"; fail "serve ended with status $status"; }
step "installed program: version, help, serve with a session and text recognition"

# --- cmake --install into a scratch prefix ---
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/orvik-remote-agent share/man/man1/orvik-remote-agent.1 \
         share/doc/orvik-remote-agent/README.md share/doc/orvik-remote-agent/openapi.json \
         lib/systemd/user/orvik-remote-agent.service; do
  [ -f "$prefix/$f" ] || fail "cmake --install did not install $f"
done
[ ! -e "$prefix/bin/orvik-remote-sim" ] || fail "the stand-in is installed without ORVIK_INSTALL_SIM"
has "$(cat "$prefix/lib/systemd/user/orvik-remote-agent.service")" \
  "ExecStart=$prefix/bin/orvik-remote-agent serve" "unit of cmake --install"
step "cmake --install"
echo "package test: $(basename "$deb") passed"
