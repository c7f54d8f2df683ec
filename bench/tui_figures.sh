#!/usr/bin/env bash
# The terminal UI's figures, from the real program in a 100 × 30 tmux window against the
# stand-in cloud: the first frame with the preference store free and while another program
# holds its lock, the median time from a key to the screen it changes, and the processor time
# (user + system, /proc/<pid>/stat) of an idle minute on the server list and on a server's
# screen. Times include tmux's own delay and one capture of the window (a few ms).
# Usage: bench/tui_figures.sh BUILD_DIR [IDLE_SECONDS] [RUNS]
set -euo pipefail
build=${1:?build folder}
secs=${2:-60}
runs=${3:-5}
kestrova=$(find "$build/src/cli" -maxdepth 1 -name kestrova -type f | head -1)
devcloud="$build/tools/devcloud"
work=$(mktemp -d)
sock="kvfig-$$"
holder=
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  [ -n "${cloud_pid:-}" ] && kill "$cloud_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$devcloud" --root "$work/cloud" --panel-port $((20000 + RANDOM % 20000)) \
  --owner-password figures-1 >"$work/cloud.out" 2>&1 &
cloud_pid=$!
for _ in $(seq 100); do grep -q "devcloud: ready" "$work/cloud.out" && break; sleep 0.1; done
var() { sed -n "s/^$1=//p" "$work/cloud.out" | head -1; }
home=$(var HOME)
appdata=$(var APPDATA)
cat >"$work/run.sh" <<RUN
export KESTROVA_API_URL='$(var KESTROVA_API_URL)' APPDATA='$appdata' HOME='$home' \
  XDG_CONFIG_HOME='$home/.config' XDG_CACHE_HOME='$home/.cache' KV_NO_SERVICE=1 \
  KV_TEST_SCHEDULER=/dev/null KESTROVA_IP_ECHO_URLS=http://127.0.0.1:9 ASAN_OPTIONS=detect_leaks=0
exec '$kestrova'
RUN

now_ms() { date +%s%3N; }
screen() { tmux -L "$sock" capture-pane -p 2>/dev/null || true; }
waitfor() {
  for _ in $(seq 2000); do screen | grep -qF "$1" && return 0; sleep 0.005; done
  echo "never saw: $1" >&2
  screen >&2
  exit 1
}
start() { tmux -L "$sock" -f /dev/null new-session -d -x 100 -y 30 "sh $work/run.sh"; }
stop() {
  local pid
  pid=$(tmux -L "$sock" display-message -p '#{pane_pid}' 2>/dev/null || true)
  tmux -L "$sock" kill-server 2>/dev/null || true
  while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
idle() {  # label pid
  local before after
  before=$(ticks "$2")
  sleep "$secs"
  after=$(ticks "$2")
  awk -v a="$after" -v b="$before" -v hz="$(getconf CLK_TCK)" -v s="$secs" -v l="$1" \
    'BEGIN { printf "%s: %.2f s of processor time in %d s idle\n", l, (a - b) / hz, s }'
}
# The first frame: the window's header line, whichever screen it heads.
first_frame() {
  local t0
  t0=$(now_ms)
  start
  waitfor "Kestrova"
  echo $(($(now_ms) - t0))
  stop
}

# The first run chooses the preferences.
start
waitfor "Welcome to Kestrova"
tmux -L "$sock" send-keys Down Down Right Down Enter
waitfor "Demo World"
stop

free=()
for _ in $(seq "$runs"); do free+=("$(first_frame)"); done
echo "first frame, store free: ${free[*]} ms"

python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(3600)' "$appdata/kestrova/prefs.json.lock" >"$work/holder.out" &
holder=$!
for _ in $(seq 100); do grep -q held "$work/holder.out" && break; sleep 0.05; done
held=()
for _ in $(seq "$runs"); do held+=("$(first_frame)"); done
kill "$holder"
holder=
echo "first frame, store held: ${held[*]} ms"

start
waitfor "Demo World"
pid=$(tmux -L "$sock" display-message -p '#{pane_pid}')
sleep 2
idle "server list" "$pid"
tmux -L "$sock" send-keys Enter
waitfor "stopped"
sleep 2
idle "server screen" "$pid"

# Tab moves to the next section: the time until the window shows it.
lat=()
for _ in $(seq 20); do
  before=$(screen)
  t0=$(now_ms)
  tmux -L "$sock" send-keys Tab
  for _ in $(seq 2000); do [ "$(screen)" != "$before" ] && break; done
  lat+=($(($(now_ms) - t0)))
  sleep 0.3
done
echo "key latency (Tab, 20 presses): median $(printf '%s\n' "${lat[@]}" | median) ms (${lat[*]})"
