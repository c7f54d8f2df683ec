#!/usr/bin/env bash
# The browser tests against the Windows program: kestrova.exe daemon under Wine, with this
# system's stand-in cloud, downloads and Chromium, by tests/web/run-e2e.js.
#   tools/windows/e2e-wine.sh [--smoke | file...]
# --smoke (the default) runs the main road only: sign in, the server list, a server created
# from the stand-in downloads and started, the console, power, the file manager's upload and
# extract, a backup and its restore; then the Windows daemon's own tests (tests/web/wine/:
# kill-on-close jobs, adoption from running.json, the daemon lock, protected secrets; the
# terminal UI in Wine's console in tmux as the daemon's client; the session's and the
# preferences' locks held by another Windows program while the UI and the daemon use them).
# Otherwise the test files given (every browser test file with --all).
# KV_BUILD_DIR is the native build with the stand-ins (build-asan unless given), KV_WIN_BUILD_DIR
# the Windows one (build-win), whose kestrova.exe and fake_game_server.exe must be built.
set -euo pipefail
cd "$(dirname "$0")/../.."

NATIVE=${KV_BUILD_DIR:-build-asan}
DIR=${KV_WIN_BUILD_DIR:-build-win}
WINE=/usr/lib/wine/wine64
export WINEPREFIX="$PWD/$DIR/wine-e2e"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

for f in "$NATIVE/tools/devcloud" "$NATIVE/tools/devnode" "$DIR/tests/support/program/kestrova.exe" \
         "$DIR/tests/fake_game_server.exe" "$DIR/tests/fake_lock_holder.exe"; do
  if [ ! -x "$f" ] && [ ! -f "$f" ]; then
    echo "e2e-wine: $f is missing: build it first" >&2
    exit 1
  fi
done
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

# A prefix of its own, which leaves the user's folders to the environment: every test file's
# daemon gets a configuration folder of its own through APPDATA, as on Windows a user's own
# profile is.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$WINE" wineboot -i >/dev/null 2>&1 || true
fi
# One Wine server for the whole run rather than one per daemon start: a new server puts the
# prefix's own profile folders back, so the one that takes the changes below must be the one
# every daemon meets. Any other (wineboot's, ending on its own) is ended and waited for first.
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true
/usr/lib/wine/wineserver -p 2>/dev/null || true
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
for v in APPDATA LOCALAPPDATA USERPROFILE; do
  "$WINE" reg delete 'HKCU\Volatile Environment' /v "$v" /f >/dev/null 2>&1 || true
done

files=()
pattern=()
case "${1:---smoke}" in
  --smoke)
    files=(tests/web/e2e/panel.test.js tests/web/e2e/create.test.js tests/web/e2e/files.test.js
           tests/web/e2e/backups.test.js)
    pattern=(--name 'the owner signs in, starts the server'
             --name 'the owner creates a Bedrock server'
             --name 'a zip is extracted where it lies'
             --name 'a 50 MB upload shows its progress'
             --name 'a backup on this PC is made, restored')
    ;;
  --all) files=(tests/web/e2e/*.test.js) ;;
  *) files=("$@") ;;
esac
status=0
locks=""
if [ "${1:---smoke}" = --smoke ]; then
  # The lock tests mostly wait out the locks' 10 s: beside the main road, with a panel of their own.
  locks_log=$(mktemp)
  KV_BUILD_DIR="$NATIVE" KV_WINE_BUILD_DIR="$DIR" \
    node tests/web/run-e2e.js 1 tests/web/wine/session-lock.test.js >"$locks_log" 2>&1 &
  locks=$!
fi
KV_BUILD_DIR="$NATIVE" KV_WINE_BUILD_DIR="$DIR" \
  node tests/web/run-e2e.js "${KV_E2E_FILES_AT_ONCE:-2}" "${pattern[@]}" "${files[@]}" || status=1
if [ -n "$locks" ]; then
  wait "$locks" || status=1
  cat "$locks_log"
  rm -f "$locks_log"
  # Alone: it counts the processes of its own servers while it kills the daemon.
  KV_BUILD_DIR="$NATIVE" KV_WINE_BUILD_DIR="$DIR" \
    node tests/web/run-e2e.js 1 tests/web/wine/daemon.test.js tests/web/wine/terminal.test.js ||
    status=1
fi
exit $status
