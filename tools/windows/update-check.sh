#!/usr/bin/env bash
# Checks under Wine that `kestrova update` takes the release archive in a download folder made
# by tools/windows/dist.sh in place of a running kestrova.exe:
#   tools/windows/update-check.sh [download folder, default dist]
# The folder is served on 127.0.0.1; the updating program is the tests' kestrova.exe
# (build-win/tests/support/program), the only one that fetches release files over http from
# there. Wine has no PowerShell, so the update takes the program's own road: it renames the running file aside,
# puts the new one in its place and has the old one removed once it has ended. A second run
# against a checksum that does not match must leave the installed program as it was.
set -euo pipefail
cd "$(dirname "$0")/../.."

OUT=${1:-dist}
DIR=${KV_WIN_BUILD_DIR:-build-win}
WINE=/usr/lib/wine/wine64
version=$(sed -n 's/^project(kestrova VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
archive="kestrova-$version-windows-amd64.zip"
for f in kestrova.exe "$archive" checksums.txt; do
  [ -f "$OUT/$f" ] || { echo "update-check: $OUT/$f is missing (run ./dev dist)" >&2; exit 1; }
done
tools/windows/test-wine.sh --build-only >/dev/null

work=$(mktemp -d)
server=""
cleanup() {
  # The server ends by the signal; its status is no failure of the check (under errexit a
  # failing last command of the list would end the script with it).
  if [ -n "$server" ] && kill "$server" 2>/dev/null; then wait "$server" 2>/dev/null || true; fi
  "${WINE%/*}/wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export WINEPREFIX="$PWD/$DIR/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
[ -f "$WINEPREFIX/system.reg" ] || "$WINE" wineboot -i >/dev/null 2>&1 || true

# Served: the release folder, and beside it one whose checksum names another file's hash.
mkdir -p "$work/serve/good" "$work/serve/bad"
cp "$OUT/$archive" "$OUT/checksums.txt" "$work/serve/good/"
cp "$OUT/$archive" "$work/serve/bad/"
echo "$(printf '0%.0s' $(seq 64))  $archive" >"$work/serve/bad/checksums.txt"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/serve" >"$work/http.log" 2>&1 &
server=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/http.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "update-check: the download stand-in did not start" >&2; exit 1; }

# The installed program, in a folder whose name has blanks as "Program Files" has.
inst="$work/Program Files/Kestrova"
mkdir -p "$inst" "$work/home"
cp "$DIR/tests/support/program/kestrova.exe" "$inst/kestrova.exe"
before=$(sha256sum "$inst/kestrova.exe" | cut -d' ' -f1)
want=$(cut -d' ' -f1 "$OUT/kestrova.exe.sha256")

update() {  # update FOLDER: runs the installed program's update against the served FOLDER
  KV_TEST_UPDATE_HTTP=1 KV_NO_SERVICE=1 KV_VERSION="$version" \
    KESTROVA_DOWNLOAD_URL="http://127.0.0.1:$port/$1" \
    KESTROVA_VERSIONS_URL="http://127.0.0.1:$port/$1" \
    KESTROVA_RELEASES_URL="http://127.0.0.1:$port/none" \
    KESTROVA_RELEASES_API_URL="http://127.0.0.1:$port/none" \
    "$WINE" "$inst/kestrova.exe" update </dev/null 2>&1 | tr -d '\r'
}

status=0
fail() { echo "update-check: $*" >&2; status=1; }

out=$(update bad) && fail "an update with a wrong checksum succeeded: $out"
grep -q "checksum mismatch for $archive" <<<"$out" || fail "no checksum mismatch reported: $out"
[ "$(sha256sum "$inst/kestrova.exe" | cut -d' ' -f1)" = "$before" ] ||
  fail "a refused update changed the installed program"

out=$(update good) || fail "the update failed: $out"
grep -q "^==> Checksum OK.$" <<<"$out" || fail "no checksum line: $out"
grep -q "^==> Installed kestrova $version -> .*Program Files.Kestrova.kestrova.exe$" <<<"$out" ||
  fail "no installed line: $out"
[ "$(sha256sum "$inst/kestrova.exe" | cut -d' ' -f1)" = "$want" ] ||
  fail "the installed program is not the release kestrova.exe"
# The old file, renamed aside while it ran, goes once its program has ended.
for _ in $(seq 100); do
  compgen -G "$inst/kestrova.exe.old-*" >/dev/null || break
  sleep 0.1
done
compgen -G "$inst/kestrova.exe.old-*" >/dev/null && fail "the previous program was left: $(ls "$inst")"
compgen -G "$inst/.kestrova-update-*" >/dev/null && fail "the staged file was left: $(ls "$inst")"
printed=$("$WINE" "$inst/kestrova.exe" version 2>&1 | tr -d '\r')
[ "$printed" = "kestrova $version" ] || fail "the updated program prints: $printed"

[ $status -eq 0 ] && echo "update-check: kestrova update took $archive in place of a running kestrova.exe under Wine"
exit $status
