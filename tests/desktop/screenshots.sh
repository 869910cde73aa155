#!/usr/bin/env bash
# tests/desktop/screenshots.sh BUILD_DIR: runs the agent with its tray under
# Xvfb (trayer as the tray host, a private session bus, a Traditional Chinese
# locale), opens the tray menu, the operation log window, the About box and
# the restart question (answered No) with xdotool, and captures each with
# ImageMagick's import into
# BUILD_DIR/screenshots/. Exits non-zero when a step does not happen.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$build/screenshots
mkdir -p "$out"
rm -f "$out"/*.png
work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() { # wait_for SECONDS COMMAND...
  local tries=$(($1 * 10))
  shift
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -noreset -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
wait_for 10 grep -q . "$work/display"
export DISPLAY=:$(head -n1 "$work/display")

dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus" >"$work/bus.log" 2>&1 &
pids+=($!)
wait_for 10 test -S "$work/bus"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus

trayer --edge top --align right --widthtype pixel --width 100 --height 32 >"$work/trayer.log" 2>&1 &
pids+=($!)

mkdir -p "$work/agent" "$work/home" "$work/state" "$work/runtime"
chmod 700 "$work/runtime"
"$build/bin/ostral45-provision" "$work/agent" >"$work/provision.log"
printf '[Agent]\nport=%d\n' $((20000 + RANDOM % 30000)) >"$work/agent/setting.ini"
HOME=$work/home XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work/runtime OSTRAL45_AGENT_DIR=$work/agent \
  LANG=zh_TW.UTF-8 QT_QPA_PLATFORM=xcb "$build/bin/ostral45" >"$work/agent.log" 2>&1 &
pids+=($!)

# The embedded icon: its size and absolute position from the window tree.
icon_line() { xwininfo -root -tree | grep '("ostral45" "ostral45")' | head -n1; }
wait_for 20 sh -c 'xwininfo -root -tree | grep -q "(\"ostral45\" \"ostral45\")"'
read -r width height x y < <(icon_line | sed -E 's/.* ([0-9]+)x([0-9]+)\+-?[0-9]+\+-?[0-9]+ +\+(-?[0-9]+)\+(-?[0-9]+).*/\1 \2 \3 \4/')

# A page call, so that the log window holds a request trace too.
wait_for 20 grep -q 'port = (int)' "$work"/state/Ostral/*.log.*
port=$(grep -ho 'https 服務已經啟動, port = (int)[0-9]*' "$work"/state/Ostral/*.log.* | head -n1 | grep -o '[0-9]*$')
curl -sk "https://localhost:$port/ZELC" -d InitDLL=NONE >/dev/null

open_menu() {
  xdotool mousemove $((x + width / 2)) $((y + height / 2)) click 3
  sleep 1
}
shoot() { import -window root "$out/$1.png"; }

open_menu
shoot menu
xdotool key Down Down Return
sleep 1
shoot log-window
xdotool key Escape
sleep 0.5
open_menu
xdotool key Down Down Down Return
sleep 1
shoot about
xdotool key Return
sleep 0.5
open_menu
xdotool key Down Down Down Down Return
sleep 1
shoot restart-question
xdotool key Escape
sleep 1
kill -0 "${pids[-1]}"

for name in menu log-window about restart-question; do
  test -s "$out/$name.png"
done
echo "screenshots in $out"
