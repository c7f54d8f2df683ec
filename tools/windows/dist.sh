#!/usr/bin/env bash
# Builds the release kestrova.exe for 64-bit Windows into dist/, as users download it:
#   dist/kestrova.exe                              static (no DLL but the system's), stripped
#   dist/kestrova.exe.sha256                       its SHA-256, as sha256sum writes it
#   dist/kestrova-<version>-windows-amd64.zip      the release archive `kestrova update` fetches
#   dist/checksums.txt                             the archive's SHA-256, beside it
# dist/ is a download folder as the update expects one. Then it checks under Wine that the
# program starts and that `kestrova update` takes this archive in place of a running
# kestrova.exe (tools/windows/update-check.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."

DIR=${KV_DIST_BUILD_DIR:-build-dist}
OUT=${KV_DIST_DIR:-dist}
JOBS=${KV_WIN_JOBS:-$(nproc)}
TRIPLE=x86_64-w64-mingw32

prefix=$(tools/windows/build-deps.sh)
if ! grep -qx "KV_MINGW_PREFIX:PATH=$prefix" "$DIR/CMakeCache.txt" 2>/dev/null; then
  rm -f "$DIR/CMakeCache.txt"
fi
# No tests: the release program carries none of their switches.
cmake -S . -B "$DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKV_MINGW_PREFIX="$prefix" -DKV_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$DIR" -j"$JOBS" --target kestrova

version=$(sed -n 's/^project(kestrova VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
archive="kestrova-$version-windows-amd64.zip"
rm -rf "$OUT"
mkdir -p "$OUT"
"$TRIPLE-strip" -o "$OUT/kestrova.exe" "$DIR/src/cli/kestrova.exe"

# Static: what it imports is Windows' own. The C and C++ runtimes, threads and the libraries
# would each be a DLL the user does not have.
imports=$("$TRIPLE-objdump" -p "$OUT/kestrova.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
foreign=$(grep -v -x -E '(kernel32|user32|advapi32|shell32|mswsock|dbgeng|ole32|oleaut32|ws2_32|iphlpapi|bcrypt|crypt32|secur32|ntdll|normaliz|wldap32|userenv|shlwapi|dbghelp|rpcrt4|psapi|version|winhttp|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll' <<<"$imports" || true)
if [ -n "$foreign" ]; then
  echo "dist: kestrova.exe needs DLLs that Windows does not have: $(echo $foreign)" >&2
  exit 1
fi
if "$TRIPLE-objdump" -h "$OUT/kestrova.exe" | grep -q '\.debug_'; then
  echo "dist: kestrova.exe still carries debug sections" >&2
  exit 1
fi

(cd "$OUT" && sha256sum kestrova.exe >kestrova.exe.sha256)
(cd "$OUT" && TZ=UTC touch -t 202001010000 kestrova.exe && zip -q -X "$archive" kestrova.exe &&
  sha256sum "$archive" >checksums.txt)

bytes=$(stat -c %s "$OUT/kestrova.exe")
echo "dist: $OUT/kestrova.exe $bytes bytes ($(numfmt --to=iec-i --suffix=B "$bytes")), sha256 $(cut -d' ' -f1 "$OUT/kestrova.exe.sha256")"
echo "dist: $OUT/$archive $(stat -c %s "$OUT/$archive") bytes, listed in $OUT/checksums.txt"

if [ "${KV_DIST_NO_CHECK:-}" != 1 ]; then
  tools/windows/update-check.sh "$OUT"
fi
