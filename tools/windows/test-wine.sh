#!/usr/bin/env bash
# Builds the Windows program and its test programs (cross-built, optimised, no sanitizer) in
# build-win and runs them under Wine, in a Wine prefix of their own under build-win:
#   tools/windows/test-wine.sh [--build-only | --run-only] [gtest filter]
# Which test programs run is listed below: those whose tests need no POSIX tool.
set -euo pipefail
cd "$(dirname "$0")/../.."

DIR=${KV_WIN_BUILD_DIR:-build-win}
WINE=/usr/lib/wine/wine64
TESTS=(kv_platform_tests kv_base_tests kv_games_tests kv_localization_tests kv_session_tests
       kv_palworld_tests kv_gameconfig_tests kv_service_tests kv_net_tests
       kv_archive_tests kv_install_tests kv_api_tests kv_query_tests kv_netdiag_tests
       kv_catalogue_tests kv_automation_tests kv_update_tests kv_telemetry_tests
       kv_errorreport_tests kv_sources_tests kv_host_tests kv_assistant_tests kv_local_tests
       kv_tui_tests kv_cli_tests kv_tunnel_tests kv_bot_tests)
# The web panel's tests take five minutes or so under Wine (a panel over a Host and the account
# stand-in for each of 330 cases, consoles read through a flood, 20,000 files extracted): built
# always, run with KV_WIN_LONG=1.
LONG_TESTS=(kv_webpanel_tests)
JOBS=${KV_WIN_JOBS:-$(nproc)}

mode=all
case "${1:-}" in
  --build-only) mode=build; shift ;;
  --run-only) mode=run; shift ;;
esac

if [ "$mode" != run ]; then
  prefix=$(tools/windows/build-deps.sh)
  # Configured afresh, cache and all, when the library prefix changed (other versions or
  # flags): the cache holds the paths of the old one's libraries.
  if ! grep -qx "KV_MINGW_PREFIX:PATH=$prefix" "$DIR/CMakeCache.txt" 2>/dev/null; then
    rm -f "$DIR/CMakeCache.txt"
    cmake -S . -B "$DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DKV_MINGW_PREFIX="$prefix" >/dev/null
  fi
  cmake --build "$DIR" -j"$JOBS" --target "${TESTS[@]}" "${LONG_TESTS[@]}" kestrova kestrova_with_test_switches fake_game_server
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
version=$("$WINE" "$DIR/src/cli/kestrova.exe" version 2>&1 | tr -d '\r') || status=1
if [ "$version" = "kestrova 3.37.8.0" ]; then
  echo "wine: kestrova.exe version: $version"
else
  echo "wine: kestrova.exe version printed: $version (want kestrova 3.37.8.0)" >&2
  status=1
fi
filter=${1:-${GTEST_FILTER:-*}}
# Files the tests read from the source and build folders, as ctest hands them over natively.
export KV_TUNNEL_TESTDATA="$PWD/tests/tunnel/nethernet/testdata"
export KV_BOT_RUNTIME_SOURCE="$(cd "$DIR" && pwd)/src/bot/runtime/bot.js"
export KV_BOT_RUNTIME_MODULES="$PWD/src/bot/runtime/src"
[ "${KV_WIN_LONG:-0}" = 1 ] && TESTS+=("${LONG_TESTS[@]}")
# The build folder as the Windows programs started from it name themselves.
winroot="Z:$(cd "$DIR" && pwd | tr / '\\')\\"
out=$(mktemp)
# run_tests NAME COMMAND...: one test program, its output to a file, not a pipe: a
# child it left running (a test's server) would hold a pipe open and the run would wait on it
# for ever. Such children are named and ended; a program that runs past 15 minutes is ended.
run_tests() {
  local name=$1 rc=0
  shift
  timeout -k 10 900 env "$@" >"$out" 2>&1 </dev/null || rc=$?
  tr -d '\r' <"$out"
  local left
  left=$(ps -eo pid=,args= | WINROOT="$winroot" awk 'index($0, ENVIRON["WINROOT"]) {print}')
  if [ -n "$left" ]; then
    echo "wine: $name left these running, now ended:" >&2
    echo "$left" >&2
    kill -9 $(echo "$left" | awk '{print $1}') 2>/dev/null || true
  fi
  if [ "$rc" -ne 0 ]; then
    echo "wine: $name failed (status $rc)" >&2
    status=1
  fi
}
for t in "${TESTS[@]}"; do
  exe=$(find "$DIR/tests" -name "$t.exe" | head -1)
  run_tests "$t" "$WINE" "$exe" --gtest_brief=1 --gtest_filter="$filter"
done
# The schedules' time-zone cases need a zone with daylight saving: Wine takes the system's from
# the environment it starts in (the program itself reads the system's, as on Windows).
exe=$(find "$DIR/tests" -name kv_automation_tests.exe | head -1)
run_tests "kv_automation_tests in Central European time" TZ=Europe/Berlin "$WINE" "$exe" \
  --gtest_brief=1 --gtest_filter='TimingTest.*'
rm -f "$out"
# The console's input decoding and drawing need a console, which Wine without a display gives
# only to a program started in a terminal: those tests once more, on a pseudo-terminal of script(1).
exe=$(find "$DIR/tests" -name kv_platform_tests.exe | head -1)
log=$(mktemp)
if script -qfec "$WINE $exe --gtest_brief=1 --gtest_filter=ConsoleInput.*:ConsoleOutput.*" "$log" \
     </dev/null >/dev/null 2>&1 &&
   sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$log" | grep -q "PASSED.*9 *tests"; then
  echo "wine: the console input and output tests passed in a terminal"
else
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$log" | tr -d '\r' >&2
  echo "wine: the console input and output tests failed in a terminal" >&2
  status=1
fi
rm -f "$log"
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true
exit $status
