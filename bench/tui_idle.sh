#!/usr/bin/env bash
# What the terminal UI costs while nothing happens: the real program in a 100 × 30 tmux window
# against the stand-in cloud, the processor time (user + system, from /proc/<pid>/stat) it uses
# in one idle minute on the server list and then on a server's screen, and the first frame.
# Usage: bench/tui_idle.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?build folder}
secs=${2:-60}
kestrova=$(find "$build/src/cli" -maxdepth 1 -name kestrova -type f | head -1)
devcloud="$build/tools/devcloud"
work=$(mktemp -d)
sock="kvidle-$$"
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  [ -n "${cloud_pid:-}" ] && kill "$cloud_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$devcloud" --root "$work/cloud" --panel-port $((20000 + RANDOM % 20000)) --owner-password idle-pass-1 >"$work/cloud.out" 2>&1 &
cloud_pid=$!
for _ in $(seq 100); do grep -q "devcloud: ready" "$work/cloud.out" && break; sleep 0.1; done
var() { sed -n "s/^$1=//p" "$work/cloud.out" | head -1; }
home=$(var HOME)
cat >"$work/run.sh" <<RUN
export KESTROVA_API_URL='$(var KESTROVA_API_URL)' APPDATA='$(var APPDATA)' HOME='$home' \
  XDG_CONFIG_HOME='$home/.config' XDG_CACHE_HOME='$home/.cache' KV_NO_SERVICE=1 \
  KV_TEST_SCHEDULER=/dev/null KESTROVA_IP_ECHO_URLS=http://127.0.0.1:9 ASAN_OPTIONS=detect_leaks=0
exec '$kestrova'
RUN

screen() { tmux -L "$sock" capture-pane -p; }
waitfor() {
  for _ in $(seq 400); do screen | grep -qF "$1" && return 0; sleep 0.05; done
  echo "never saw: $1" >&2
  screen >&2
  exit 1
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
measure() {  # label pid
  local before after hz
  hz=$(getconf CLK_TCK)
  before=$(ticks "$2")
  sleep "$secs"
  after=$(ticks "$2")
  awk -v a="$after" -v b="$before" -v hz="$hz" -v s="$secs" -v l="$1" \
    'BEGIN { printf "%s: %.2f s of processor time in %d s idle\n", l, (a - b) / hz, s }'
}

tmux -L "$sock" -f /dev/null new-session -d -x 100 -y 30 "sh $work/run.sh"
waitfor "Welcome to Kestrova"
tmux -L "$sock" send-keys Down Down Right Down Enter
waitfor "Demo World"
pid=$(tmux -L "$sock" display-message -p '#{pane_pid}')
sleep 2
measure "server list" "$pid"
tmux -L "$sock" send-keys Enter
waitfor "stopped"
sleep 2
measure "server screen" "$pid"
