#!/usr/bin/env bash
# A private Linux desktop for the demo, the tests and the benchmarks: Xvfb, a session bus with
# accessibility switched on, openbox and an xterm with the focus, all inside a state folder.
# Nothing here touches the machine's own X server, session bus or HOME.
#
#   desktop.sh start DIR              starts the desktop; writes DIR/desktop.env and DIR/pids
#   desktop.sh run DIR -- PROG ARGS   starts an application inside it (prints its pid)
#   desktop.sh wait DIR CLASS [SEC]   waits until a window of that WM_CLASS is mapped (prints its id)
#   desktop.sh stop DIR               ends every process started for DIR, and their children
#
# DIR/desktop.env holds plain KEY=value lines (no quoting; DIR may not hold white space or
# shell special characters): DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, HOME, the XDG
# folders, the locale, the accessibility switches. `run` also unsets NO_AT_BRIDGE.
# Every process started carries ORVIK_DESKTOP_ID in its environment: `stop` ends the process
# groups it recorded and then whatever still carries that mark (children that left the group,
# services the session bus activated), and nothing else.
set -euo pipefail

W=1280 H=800 DEPTH=24

die() {
  echo "desktop: $*" >&2
  exit 1
}

usage() {
  sed -n '5,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

check_dir() {
  [ -n "${1:-}" ] || usage
  case "$1" in
    *[!A-Za-z0-9_./+-]*) die "the state folder's path may hold only letters, digits and _ . / + -: $1" ;;
  esac
}

abs() { (cd "$1" && pwd -P); }

# Every process that carries the mark of this desktop (our own processes only: other users'
# environments are not readable).
marked() {
  local f p
  for f in $(grep -lzxs "ORVIK_DESKTOP_ID=$1" /proc/[0-9]*/environ 2>/dev/null); do
    p=${f#/proc/}
    p=${p%/environ}
    [ "$p" = "$$" ] || echo "$p"
  done
}

load_env() {
  local dir=$1 line
  [ -f "$dir/desktop.env" ] || die "no desktop in $dir (desktop.env missing)"
  while IFS= read -r line; do
    case "$line" in
      '' | '#'*) ;;
      *=*) export "${line%%=*}=${line#*=}" ;;
    esac
  done <"$dir/desktop.env"
  unset NO_AT_BRIDGE
}

# Starts a command in its own session and process group, output to a log, and records it.
launch() {
  local dir=$1 name=$2
  shift 2
  mkdir -p "$dir/logs"
  setsid "$@" </dev/null >>"$dir/logs/$name.log" 2>&1 &
  local pid=$!
  echo "$name $pid" >>"$dir/pids"
  LAUNCHED=$pid
}

alive() { kill -0 "$1" 2>/dev/null; }

cmd_start() {
  check_dir "${1:-}"
  mkdir -p "$1"
  local dir
  dir=$(abs "$1")
  check_dir "$dir"
  if [ -f "$dir/pids" ]; then
    while read -r _ pid; do
      alive "$pid" && die "a desktop is already running in $dir (stop it first)"
    done <"$dir/pids"
  fi
  rm -f "$dir/pids" "$dir/desktop.env" "$dir/displayfd"
  export ORVIK_DESKTOP_ID
  ORVIK_DESKTOP_ID=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  local home=$dir/home run=$dir/run
  mkdir -p "$home/.config" "$home/.cache" "$home/.local/share" "$home/.local/state" "$home/Desktop" \
    "$home/Documents" "$run" "$dir/logs"
  chmod 700 "$run" "$home"

  # The locale: a UTF-8 one for every application; C.UTF-8 when no other is there.
  local loc="" l
  for l in en_US.UTF-8 en_US.utf8 C.UTF-8 C.utf8; do
    if locale -a 2>/dev/null | grep -qx "$l"; then
      loc=$l
      break
    fi
  done
  [ -n "$loc" ] || loc=C.UTF-8

  # A fresh environment: only what the desktop's applications need, nothing of the caller's
  # X, bus or session.
  unset DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER NO_AT_BRIDGE \
    XDG_SESSION_ID XDG_SEAT XDG_VTNR XDG_CURRENT_DESKTOP XDG_DATA_DIRS XDG_CONFIG_DIRS \
    GNOME_KEYRING_CONTROL SSH_AUTH_SOCK LC_ALL LANGUAGE
  export HOME=$home XDG_RUNTIME_DIR=$run XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
    XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state LANG=$loc LC_ALL=$loc \
    XAUTHORITY=$dir/Xauthority GTK_MODULES=gail:atk-bridge GNOME_ACCESSIBILITY=1 ACCESSIBILITY_ENABLED=1 \
    QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 GSETTINGS_BACKEND=memory \
    NO_AT_BRIDGE=0 XDG_SESSION_TYPE=x11 TERM=xterm
  unset NO_AT_BRIDGE

  # X: the server picks a free display number itself and writes it to the file once it is
  # ready; only clients holding the cookie get in.
  : >"$dir/Xauthority"
  chmod 600 "$dir/Xauthority"
  local cookie
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  xauth -q -f "$dir/Xauthority" add ":0" . "$cookie" 2>/dev/null || true
  : >"$dir/displayfd"
  launch "$dir" xvfb bash -c 'exec Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp -noreset -auth "$2" +extension MIT-SHM \
    +extension DAMAGE +extension XFIXES +extension XTEST -dpi 96 3>"$3"' xvfb "${W}x${H}x${DEPTH}" \
    "$dir/Xauthority" "$dir/displayfd"
  local xpid=$LAUNCHED n="" i
  for i in $(seq 1 150); do
    n=$(tr -dc 0-9 <"$dir/displayfd" 2>/dev/null || true)
    [ -n "$n" ] && grep -q $'\n' "$dir/displayfd" && break
    n=""
    alive "$xpid" || break
    sleep 0.1
  done
  if [ -z "$n" ]; then
    cat "$dir/logs/xvfb.log" >&2 || true
    cmd_stop "$dir" >/dev/null 2>&1 || true
    die "Xvfb did not start"
  fi
  export DISPLAY=:$n
  # The cookie again under the real display number (the server was started with this file).
  xauth -q -f "$dir/Xauthority" remove ":0" 2>/dev/null || true
  xauth -q -f "$dir/Xauthority" add "$DISPLAY" . "$cookie"
  # One cursor theme for every client (and for the stand-in, which tells cursors apart by their
  # pictures when an application asks for one by its old font name).
  local theme=""
  [ -d /usr/share/icons/Adwaita/cursors ] && theme=Adwaita
  printf 'Xft.dpi: 96\n%s' "${theme:+Xcursor.theme: $theme
Xcursor.size: 24
}" | xrdb -merge 2>/dev/null || true

  # The session bus, private to this desktop.
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$run/bus
  launch "$dir" dbus dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS"
  for i in $(seq 1 100); do
    [ -S "$run/bus" ] && break
    sleep 0.05
  done
  [ -S "$run/bus" ] || die "the session bus did not start (see $dir/logs/dbus.log)"

  # Accessibility: the accessibility bus with its registry, switched on before any application
  # starts (Chromium and GTK decide at start-up whether to publish their trees).
  launch "$dir" atspi /usr/libexec/at-spi-bus-launcher --launch-immediately
  local ok=""
  for i in $(seq 1 100); do
    if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
      >/dev/null 2>&1; then
      ok=1
      break
    fi
    sleep 0.05
  done
  [ -n "$ok" ] || die "the accessibility bus did not start (see $dir/logs/atspi.log)"
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
    string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
    string:org.a11y.Status string:ScreenReaderEnabled variant:boolean:true >/dev/null 2>&1 || true
  # Clients that know only the display (the stand-in's X11 device) find the accessibility bus
  # through the root window property that libatspi reads.
  local a11y
  a11y=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress |
    tr -d ' \n')
  [ -n "$a11y" ] && xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS "$a11y"

  # The variables every application started later needs.
  {
    echo "DISPLAY=$DISPLAY"
    echo "XAUTHORITY=$XAUTHORITY"
    echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
    echo "HOME=$HOME"
    echo "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
    echo "XDG_CONFIG_HOME=$XDG_CONFIG_HOME"
    echo "XDG_CACHE_HOME=$XDG_CACHE_HOME"
    echo "XDG_DATA_HOME=$XDG_DATA_HOME"
    echo "XDG_STATE_HOME=$XDG_STATE_HOME"
    echo "XDG_SESSION_TYPE=$XDG_SESSION_TYPE"
    echo "LANG=$LANG"
    echo "LC_ALL=$LC_ALL"
    echo "GTK_MODULES=$GTK_MODULES"
    echo "GNOME_ACCESSIBILITY=1"
    echo "ACCESSIBILITY_ENABLED=1"
    echo "QT_ACCESSIBILITY=1"
    echo "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"
    echo "GSETTINGS_BACKEND=$GSETTINGS_BACKEND"
    echo "TERM=xterm"
    [ -n "$theme" ] && echo "XCURSOR_THEME=$theme" && echo "XCURSOR_SIZE=24"
    echo "ORVIK_DESKTOP_ID=$ORVIK_DESKTOP_ID"
    echo "ORVIK_DESKTOP_DIR=$dir"
  } >"$dir/desktop.env.tmp"
  mv "$dir/desktop.env.tmp" "$dir/desktop.env"

  # The window manager, then an xterm that takes the focus.
  launch "$dir" openbox openbox --sm-disable
  for i in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
  cd "$HOME"
  launch "$dir" xterm xterm -fa Monospace -fs 11 -geometry 100x30+40+40 -title Terminal
  local win
  win=$(cmd_wait "$dir" xterm 10) || die "the xterm did not appear (see $dir/logs/xterm.log)"
  xdotool windowactivate --sync "$win" >/dev/null 2>&1 || xdotool windowfocus "$win" >/dev/null 2>&1 || true
  echo "$DISPLAY"
}

# Waits until a window of WM_CLASS (instance or class, as xdotool matches it) is mapped.
cmd_wait() {
  local dir=$1 cls=$2 sec=${3:-10}
  [ -n "${DISPLAY:-}" ] || load_env "$dir"
  local end=$((SECONDS + sec)) id
  while [ $SECONDS -le $end ]; do
    id=$(xdotool search --onlyvisible --class "$cls" 2>/dev/null | tail -n1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

cmd_run() {
  check_dir "${1:-}"
  local dir
  dir=$(abs "$1")
  shift
  [ "${1:-}" = "--" ] && shift
  [ $# -ge 1 ] || usage
  load_env "$dir"
  local prog=$1 base
  shift
  base=$(basename "$prog")
  local args=("$@")
  case "$base" in
    chromium | chromium-browser | chrome | google-chrome*)
      # Accessibility on from the start, its own profile inside HOME, no keyring, no first-run
      # pages. The sandbox needs user namespaces that root does not get: off only for root.
      local extra=(--force-renderer-accessibility --user-data-dir="$HOME/.config/chromium-desktop"
        --no-first-run --no-default-browser-check --password-store=basic --disable-dev-shm-usage
        --disable-features=Translate --noerrdialogs --disable-session-crashed-bubble)
      [ "$(id -u)" -eq 0 ] && extra+=(--no-sandbox)
      # A page given without --kiosk/--app opens in kiosk mode; a file path becomes a file: URL.
      local page="" a kiosk="" rest=()
      for a in "${args[@]}"; do
        case "$a" in
          --kiosk | --app=*) kiosk=1 rest+=("$a") ;;
          -*) rest+=("$a") ;;
          *)
            if [ -z "$page" ]; then
              page=$a
              [ -e "$a" ] && page="file://$(abs "$(dirname "$a")")/$(basename "$a")"
            else
              rest+=("$a")
            fi
            ;;
        esac
      done
      args=("${extra[@]}" "${rest[@]}")
      if [ -n "$page" ]; then
        [ -n "$kiosk" ] || args+=(--kiosk)
        args+=("$page")
      fi
      ;;
  esac
  launch "$dir" "$base" "$prog" "${args[@]}"
  echo "$LAUNCHED"
}

cmd_stop() {
  check_dir "${1:-}"
  unset ORVIK_DESKTOP_ID
  [ -d "$1" ] || return 0
  local dir
  dir=$(abs "$1")
  local id=""
  [ -f "$dir/desktop.env" ] && id=$(sed -n 's/^ORVIK_DESKTOP_ID=//p' "$dir/desktop.env")
  [ -z "$id" ] && [ -f "$dir/pids" ] && for p in $(awk '{print $2}' "$dir/pids"); do
    id=$( { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | sed -n 's/^ORVIK_DESKTOP_ID=//p' || true)
    [ -n "$id" ] && break
  done
  local groups=()
  if [ -f "$dir/pids" ]; then
    while read -r _ pid; do
      [[ "$pid" =~ ^[0-9]+$ ]] && groups+=("$pid")
    done <"$dir/pids"
  fi
  # Applications first, the X server and the buses last, so that clients end cleanly.
  local g i
  for ((i = ${#groups[@]} - 1; i >= 0; i--)); do
    g=${groups[$i]}
    kill -TERM -- "-$g" 2>/dev/null || true
  done
  local left
  for i in $(seq 1 30); do
    left=""
    for g in "${groups[@]}"; do alive "$g" && left=1; done
    [ -n "$id" ] && [ -n "$(marked "$id")" ] && left=1
    [ -z "$left" ] && break
    if [ "$i" -eq 5 ] && [ -n "$id" ]; then
      for p in $(marked "$id"); do kill -TERM "$p" 2>/dev/null || true; done
    fi
    sleep 0.1
  done
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
  if [ -n "$id" ]; then
    for p in $(marked "$id"); do kill -KILL "$p" 2>/dev/null || true; done
  fi
  rm -f "$dir/pids"
  return 0
}

case "${1:-}" in
  start) shift && cmd_start "$@" ;;
  stop) shift && cmd_stop "$@" ;;
  run) shift && cmd_run "$@" ;;
  wait)
    shift
    check_dir "${1:-}"
    d=$(abs "$1")
    shift
    cmd_wait "$d" "$@"
    ;;
  *) usage ;;
esac
