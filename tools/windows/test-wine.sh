#!/usr/bin/env bash
# Builds the Windows program and its test programs (cross-built, optimised, no sanitizer) in
# build-win and runs them under Wine, in a Wine prefix of their own under build-win:
#   tools/windows/test-wine.sh [--build-only | --run-only] [gtest filter]
# Which test programs run is listed below: those whose tests need no POSIX tool.
set -euo pipefail
cd "$(dirname "$0")/../.."

DIR=${KV_WIN_BUILD_DIR:-build-win}
WINE=/usr/lib/wine/wine64
# Longest first, so that none of them is left running alone at the end.
TESTS=(kv_webpanel_tests kv_net_tests kv_tunnel_tests kv_local_tests kv_cli_tests
       kv_install_tests kv_palworld_tests kv_api_tests kv_tui_tests kv_platform_tests
       kv_host_tests kv_archive_tests kv_session_tests kv_update_tests kv_catalogue_tests
       kv_automation_tests kv_service_tests kv_assistant_tests kv_telemetry_tests
       kv_sources_tests kv_bot_tests kv_query_tests kv_errorreport_tests kv_localization_tests
       kv_gameconfig_tests kv_base_tests kv_netdiag_tests kv_games_tests)
# The web panel's tests (a panel over a Host and the account stand-in for each of 350 cases,
# consoles read through a flood, 4,000 files extracted twice) take over three minutes under Wine:
# they run in parts side by side: the flood and the stops' deadlines (each of those waits out the
# stop's grace) each alone, the rest in SPLIT_PARTS parts.
SPLIT=(kv_webpanel_tests)
SPLIT_PARTS=3
APART=(ConsoleTest.ConsolesOpenedDuringAFloodMissNoLine '*ServiceDeadline*')
# Test programs at once: under Wine they mostly wait (on timers, their stand-ins and children),
# so on two processors one at a time left the processors three quarters idle.
PARALLEL=${KV_WIN_PARALLEL:-4}
JOBS=${KV_WIN_JOBS:-$(nproc)}

mode=all
case "${1:-}" in
  --build-only) mode=build; shift ;;
  --run-only) mode=run; shift ;;
esac

if [ "$mode" != run ]; then
  prefix=$(tools/windows/build-deps.sh)
  # Configured afresh, cache and all, when the library prefix changed (other versions or
  # flags): the cache holds the paths of the old one's libraries. Else configured again
  # all the same, so that an option changed here reaches a folder configured before.
  if ! grep -qx "KV_MINGW_PREFIX:PATH=$prefix" "$DIR/CMakeCache.txt" 2>/dev/null; then
    rm -f "$DIR/CMakeCache.txt"
  fi
  cmake -S . -B "$DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKV_MINGW_PREFIX="$prefix" -DKV_WERROR=ON >/dev/null
  cmake --build "$DIR" -j"$JOBS" --target "${TESTS[@]}" kestrova kestrova_with_test_switches fake_game_server
fi
[ "$mode" = build ] && exit 0

# Headless: no display, no debug channels, no dialog asking to install Mono or Gecko.
export WINEPREFIX="$PWD/$DIR/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$WINE" wineboot -i >/dev/null 2>&1 || true
fi

status=0
failed=()  # named again at the end
version=$("$WINE" "$DIR/src/cli/kestrova.exe" version 2>&1 | tr -d '\r') || status=1
if [ "$version" = "kestrova 3.37.8.0" ]; then
  echo "wine: kestrova.exe version: $version"
else
  echo "wine: kestrova.exe version printed: $version (want kestrova 3.37.8.0)" >&2
  failed+=("kestrova.exe version")
  status=1
fi
filter=${1:-${GTEST_FILTER:-*}}
# Files the tests read from the source and build folders, as ctest hands them over natively.
export KV_TUNNEL_TESTDATA="$PWD/tests/tunnel/nethernet/testdata"
export KV_BOT_RUNTIME_SOURCE="$(cd "$DIR" && pwd)/src/bot/runtime/bot.js"
export KV_BOT_RUNTIME_MODULES="$PWD/src/bot/runtime/src"
# The build folder as the Windows programs started from it name themselves.
winroot="Z:$(cd "$DIR" && pwd | tr / '\\')\\"
jobs_dir=$(mktemp -d)
TERMINAL_JOB="the console input and output tests in a terminal"
declare -A job_of=()
started=0
# start_job NAME COMMAND...: one test program in the background, its output to a file, not a
# pipe: a child it left running (a test's server) would hold a pipe open and the run would wait
# on it for ever. A program that runs past 15 minutes is ended.
start_job() {
  local name=$1 f
  shift
  f="$jobs_dir/$started"
  started=$((started + 1))
  (
    rc=0
    timeout -k 10 900 env "$@" >"$f.out" 2>&1 </dev/null || rc=$?
    echo "$rc" >"$f.rc"
  ) &
  job_of[$!]="$f $SECONDS $name"
}
# finish_job: waits for one of the running programs and prints what it wrote.
finish_job() {
  local pid="" f t0 name rc
  wait -n -p pid || true
  [ -n "$pid" ] || return 0
  read -r f t0 name <<<"${job_of[$pid]}"
  unset "job_of[$pid]"
  tr -d '\r' <"$f.out"
  rc=$(cat "$f.rc" 2>/dev/null || echo 1)
  # A program that ran no test at all has not passed (seen: one that ended at once, silent,
  # with status 0, while programs beside it waited on a Wine server that was gone).
  if [ "$rc" -eq 0 ] && [ "$name" != "$TERMINAL_JOB" ] &&
     ! grep -q '^\[  PASSED  \] [0-9]* test' "$f.out"; then
    echo "wine: $name printed no test summary" >&2
    rc=1
  fi
  if [ "$rc" -ne 0 ]; then
    echo "wine: $name failed (status $rc) after $((SECONDS - t0)) s" >&2
    failed+=("$name")
    status=1
  else
    echo "wine: $name ended after $((SECONDS - t0)) s"
  fi
}
run_job() {  # run_job NAME COMMAND...: start_job once fewer than PARALLEL run
  while [ "${#job_of[@]}" -ge "$PARALLEL" ]; do finish_job; done
  start_job "$@"
}
for t in "${TESTS[@]}"; do
  exe=$(find "$DIR/tests" -name "$t.exe" | head -1)
  if [[ " ${SPLIT[*]} " == *" $t "* && "$filter" == "*" ]]; then
    for a in "${APART[@]}"; do
      run_job "$t ($a)" "$WINE" "$exe" --gtest_brief=1 --gtest_filter="$a"
    done
    rest="*-$(IFS=:; echo "${APART[*]}")"
    for ((i = 0; i < SPLIT_PARTS; i++)); do
      run_job "$t (part $((i + 1)) of $SPLIT_PARTS of the rest)" GTEST_TOTAL_SHARDS=$SPLIT_PARTS \
        GTEST_SHARD_INDEX=$i "$WINE" "$exe" --gtest_brief=1 --gtest_filter="$rest"
    done
  else
    run_job "$t" "$WINE" "$exe" --gtest_brief=1 --gtest_filter="$filter"
  fi
done
# The schedules' time-zone cases need a zone with daylight saving: Wine takes the system's from
# the environment it starts in (the program itself reads the system's, as on Windows).
exe=$(find "$DIR/tests" -name kv_automation_tests.exe | head -1)
run_job "kv_automation_tests in Central European time" TZ=Europe/Berlin "$WINE" "$exe" \
  --gtest_brief=1 --gtest_filter='TimingTest.*'
while [ "${#job_of[@]}" -gt 0 ]; do finish_job; done
# The console's input decoding and drawing need a console, which Wine without a display gives
# only to a program started in a terminal: those tests once more, on a pseudo-terminal of script(1).
# Alone: while one program of the prefix ran in a terminal, others started beside it hung now and
# then in their first threads' waits (6 of 18 starts of the base tests).
exe=$(find "$DIR/tests" -name kv_platform_tests.exe | head -1)
log="$jobs_dir/console.log"
# What the terminal showed is drawing, not lines: it is printed, cleaned, only when they fail;
# its summary is looked for there, not in the job's output.
start_job "$TERMINAL_JOB" \
  sh -c 'exec script -qfec "$0" "$1" >/dev/null' \
  "$WINE $exe --gtest_brief=1 --gtest_filter=ConsoleInput.*:ConsoleOutput.*" "$log"
before=${#failed[@]}
finish_job
if [ -f "$log" ] && sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$log" | grep -q "PASSED.*9 *tests"; then
  echo "wine: the console input and output tests passed in a terminal"
else
  [ -f "$log" ] && sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$log" | tr -d '\r' >&2
  echo "wine: the console input and output tests failed in a terminal" >&2
  [ "${#failed[@]}" -gt "$before" ] || failed+=("$TERMINAL_JOB")
  status=1
fi
# What the programs left running beneath the build folder (a test's server) is named and ended.
left=$(ps -eo pid=,args= | WINROOT="$winroot" awk 'index($0, ENVIRON["WINROOT"]) {print}')
if [ -n "$left" ]; then
  echo "wine: the test programs left these running, now ended:" >&2
  echo "$left" >&2
  kill -9 $(echo "$left" | awk '{print $1}') 2>/dev/null || true
fi
rm -rf "$jobs_dir"
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true
# Named again last: the output of a long run is read from its end.
[ "${#failed[@]}" -eq 0 ] || printf 'wine: failed: %s (above)\n' "${failed[@]}" >&2
exit $status
