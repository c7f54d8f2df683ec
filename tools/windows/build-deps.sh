#!/usr/bin/env bash
# Cross-builds the libraries the Windows program links, from Debian's own source packages of the
# versions the Linux build uses, into a prefix cached outside the clone:
#   tools/windows/build-deps.sh            prints the prefix, building it first if missing
# The prefix is keyed by the source versions, the flags and this script, so a machine builds it
# once. Static libraries only: kestrova.exe ships as one file.
# zlib comes from libz-mingw-w64-dev; nlohmann-json and Boost are the Linux packages' headers.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
TRIPLE=x86_64-w64-mingw32
JOBS=${KV_DEPS_JOBS:-$(nproc)}
CACHE=${KV_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrova-mingw}
CFLAGS_COMMON="-O2 -DLZMA_API_STATIC"

# source package  <- the Linux development package whose version it must match
SOURCES=(
  "bzip2 libbz2-dev"
  "xz-utils liblzma-dev"
  "libarchive libarchive-dev"
  "curl libcurl4-openssl-dev"
  "brotli libbrotli-dev"
  "re2 libre2-dev"
  "pugixml libpugixml-dev"
  "fmtlib libfmt-dev"
  "utf8proc libutf8proc-dev"
  "qrencode libqrencode-dev"
)

versions=""
for entry in "${SOURCES[@]}"; do
  read -r src bin <<<"$entry"
  v=$(dpkg-query -W -f='${source:Version}' "$bin")
  versions+="$src=$v "
done
gtest_version=$(dpkg-query -W -f='${Version}' libgtest-dev)
versions+="googletest=$gtest_version zlib=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev) "
versions+="gcc=$($TRIPLE-g++-posix -dumpfullversion)"
key=$(printf '%s\n%s\n' "$versions $CFLAGS_COMMON" "$(cat "$0" "$ROOT/cmake/mingw-w64.cmake")" |
      sha256sum | cut -c1-16)
PREFIX=${KV_MINGW_PREFIX_DIR:-$CACHE/$key}
if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi
# One build of a prefix at a time: a second run (./dev test starts one early, and test-wine.sh
# asks again) waits for the first and takes what it built.
mkdir -p "$CACHE"
exec 9>"$CACHE/.lock-$(basename "$PREFIX")"
flock 9
if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

# A run that stopped half-way goes on from the last library it finished.
WORK="$CACHE/work-$(basename "$PREFIX")"
mkdir -p "$WORK/apt/lists/partial" "$WORK/apt/cache/archives/partial" "$WORK/src" "$PREFIX"
log="$WORK/build.log"
echo "build-deps: building the Windows libraries into $PREFIX (log: $log)" >&2
start=$(date +%s)

# A private apt state, so the system's package lists stay as they are.
cat >"$WORK/apt/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
EOF
APT=(apt-get -q -o Dir::State="$WORK/apt" -o Dir::Cache="$WORK/apt/cache"
     -o Dir::Etc::sourcelist="$WORK/apt/sources.list" -o Dir::Etc::sourceparts=/nonexistent
     -o APT::Sandbox::User="$(id -un)")
"${APT[@]}" update >>"$log" 2>&1

fetch() {  # fetch SOURCE BINARY: unpacks the source package with Debian's patches; prints its folder
  local src=$1 bin=$2 v
  v=$(dpkg-query -W -f='${source:Version}' "$bin")
  v=${v%%+b[0-9]*}  # a binary-only rebuild has no source of its own
  cd "$WORK/src"
  rm -rf "${src:?}" "$src"_*
  # The archive keeps the current revision only, and a mirror may lack the security archive's
  # files: then the current revision, then the release's own, of the same upstream version.
  local want got=""
  for want in "$src=$v" "$src" "$src/bookworm"; do
    if "${APT[@]}" source --download-only "$want" >>"$log" 2>&1; then
      got=$want
      break
    fi
    echo "build-deps: $want is not on the mirror" >>"$log"
  done
  if [ -n "$got" ]; then
    dpkg-source --no-check -x "$(ls -t "$src"_*.dsc | head -1)" "$src" >>"$log" 2>&1 || return 1
  else
    # A mirror that lost Debian's own files of a package still has the upstream tarball.
    local orig
    orig=$(ls "$src"_*.orig.tar.* 2>/dev/null | head -1)
    [ -n "$orig" ] || return 1
    echo "build-deps: $src from its upstream tarball alone, without Debian's changes" | tee -a "$log" >&2
    mkdir "$src" && tar -xf "$orig" -C "$src" --strip-components=1 || return 1
  fi
  cd - >/dev/null
  echo "$WORK/src/$src"
}

cmake_configure() {  # cmake_configure SOURCE_DIR [cmake options...]
  local dir=$1
  shift
  cmake -S "$dir" -B "$dir/_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DKV_MINGW_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_C_FLAGS="$CFLAGS_COMMON" \
    -DCMAKE_CXX_FLAGS="$CFLAGS_COMMON" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_POLICY_DEFAULT_CMP0077=NEW "$@"
}

cmake_build() {  # cmake_build SOURCE_DIR [cmake options...]: configures, builds all, installs
  cmake_configure "$@"
  cmake --build "$1/_build" -j"$JOBS"
  cmake --install "$1/_build"
}

pc() {  # pc NAME DESCRIPTION LIBS [CFLAGS] [REQUIRES]: a pkg-config file where the build writes none
  cat >"$PREFIX/lib/pkgconfig/$1.pc" <<EOF
prefix=$PREFIX
Name: $1
Description: $2
Version: 0
Requires.private: ${5:-}
Libs: -L\${prefix}/lib $3
Cflags: -I\${prefix}/include ${4:-}
EOF
}

mkdir -p "$PREFIX/lib/pkgconfig" "$PREFIX/include"

# One function per library: each builds the static library and installs its headers, and
# builds nothing the program does not link (programs, shared variants, tests, manuals).

build_bzip2() {
  local d f
  d=$(fetch bzip2 libbz2-dev)
  cd "$d"
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    $TRIPLE-gcc-posix $CFLAGS_COMMON -c $f.c -o $f.o
  done
  $TRIPLE-ar rcs "$PREFIX/lib/libbz2.a" ./*.o
  cp bzlib.h "$PREFIX/include/"
}

build_xz-utils() {
  local d
  d=$(fetch xz-utils liblzma-dev)
  # The library alone: its build makes the xz and xzdec programs too.
  cmake_configure "$d"
  cmake --build "$d/_build" -j"$JOBS" --target liblzma
  cmake --install "$d/_build" --component liblzma_Development
  cmake --install "$d/_build" --component liblzma_Runtime
  pc liblzma "LZMA" "-llzma" "-DLZMA_API_STATIC"
}

build_libarchive() {
  local d
  d=$(fetch libarchive libarchive-dev)
  # Only the static library: its build makes the DLL as well unless asked for one target,
  # which halves the work. Its headers and library are all the program needs of it.
  cmake -S "$d" -B "$d/_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DKV_MINGW_PREFIX="$PREFIX" \
    -DCMAKE_C_FLAGS="$CFLAGS_COMMON" -DENABLE_OPENSSL=OFF -DENABLE_LZMA=ON -DENABLE_BZip2=ON \
    -DENABLE_ZLIB=ON -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_LZ4=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_LZO=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LIBB2=OFF \
    -DENABLE_ICONV=OFF -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
    -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DBZIP2_LIBRARIES="$PREFIX/lib/libbz2.a" \
    -DBZIP2_INCLUDE_DIR="$PREFIX/include"
  cmake --build "$d/_build" -j"$JOBS" --target archive_static
  cp "$d/_build/libarchive/libarchive_static.a" "$PREFIX/lib/libarchive.a"
  cp "$d/libarchive/archive.h" "$d/libarchive/archive_entry.h" "$PREFIX/include/"
}

build_brotli() {
  local d l
  d=$(fetch brotli libbrotli-dev)
  # The static libraries alone (its build makes the DLLs and the brotli program too), under the
  # names the shared ones have elsewhere, with the pkg-config files its configure step writes.
  cmake_configure "$d" -DBROTLI_DISABLE_TESTS=ON
  cmake --build "$d/_build" -j"$JOBS" --target brotlicommon-static brotlidec-static brotlienc-static
  for l in common dec enc; do
    cp "$d/_build/libbrotli$l-static.a" "$PREFIX/lib/libbrotli$l.a"
    cp "$d/_build/libbrotli$l.pc" "$PREFIX/lib/pkgconfig/"
  done
  cp -r "$d/c/include/brotli" "$PREFIX/include/"
  # Static libraries: the common one follows the decoder and encoder in every link.
  sed -i 's/^Libs: \(.*\)-lbrotli\(dec\|enc\)$/Libs: \1-lbrotli\2 -lbrotlicommon/' \
    "$PREFIX"/lib/pkgconfig/libbrotlidec.pc "$PREFIX"/lib/pkgconfig/libbrotlienc.pc
}

build_curl() {
  local d
  d=$(fetch curl libcurl4-openssl-dev)
  # HTTP and HTTPS are the only protocols the program lets curl speak (net/http_client.cpp),
  # and it turns on none of cookies, MIME forms, DNS over HTTPS, alt-svc, HSTS or .netrc,
  # which are left out; proxies and their authentication stay.
  cmake_build "$d" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DBUILD_CURL_EXE=OFF \
    -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=ON -DCURL_BROTLI=ON -DCURL_DISABLE_LDAP=ON \
    -DENABLE_MANUAL=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_ZSTD=OFF -DENABLE_UNICODE=ON \
    -DHTTP_ONLY=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_DOH=ON \
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_NETRC=ON \
    -DCURL_DISABLE_GETOPTIONS=ON
}

build_re2() {
  local d
  d=$(fetch re2 libre2-dev)
  # Debian's tarball leaves out the generated Unicode tables; its build makes them from the
  # system's Unicode data, as here.
  (cd "$d" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
   python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
   python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_build "$d" -DRE2_BUILD_TESTING=OFF
  [ -f "$PREFIX/lib/pkgconfig/re2.pc" ] || pc re2 "RE2" "-lre2"
}

build_pugixml() {
  local d
  d=$(fetch pugixml libpugixml-dev)
  cmake_build "$d" -DPUGIXML_BUILD_TESTS=OFF
}

build_fmt() {
  local d
  d=$(fetch fmtlib libfmt-dev)
  cmake_build "$d" -DFMT_TEST=OFF -DFMT_DOC=OFF
}

build_utf8proc() {
  local d
  d=$(fetch utf8proc libutf8proc-dev)
  cmake_build "$d" -DUTF8PROC_ENABLE_TESTING=OFF
  pc libutf8proc "utf8proc" "-lutf8proc" "-DUTF8PROC_STATIC"
}

build_qrencode() {
  local d
  d=$(fetch qrencode libqrencode-dev)
  cmake_build "$d" -DWITH_TOOLS=OFF -DWITHOUT_PNG=ON -DWITH_TESTS=OFF
  [ -f "$PREFIX/lib/pkgconfig/libqrencode.pc" ] || pc libqrencode "qrencode" "-lqrencode"
}

build_googletest() {
  rm -rf "$WORK/src/googletest"
  mkdir -p "$WORK/src/googletest"
  cp -r /usr/src/googletest/. "$WORK/src/googletest/"
  cmake_build "$WORK/src/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=ON
}

# chain NAME...: builds the libraries in order, each with a log of its own, skipping those an
# earlier run finished; stops at the first that fails, showing the end of its log.
chain() {
  local name t0
  for name in "$@"; do
    [ -f "$PREFIX/.step-$name" ] && continue
    echo "build-deps: $name" >&2
    t0=$(date +%s)
    # A subshell started on its own rather than tested in a condition, so that errexit holds
    # inside it.
    (log="$WORK/$name.log" && "build_$name") >>"$WORK/$name.log" 2>&1 &
    if ! wait $!; then
      echo "build-deps: $name failed; the end of $WORK/$name.log:" >&2
      tail -n 30 "$WORK/$name.log" >&2
      return 1
    fi
    touch "$PREFIX/.step-$name"
    echo "build-deps: $name done in $(( $(date +%s) - t0 )) s" >&2
  done
}

# Three chains side by side, a library waiting only for those it is built against (libarchive
# for bzip2 and liblzma, curl for brotli): configure steps run one check at a time, so on a
# small machine one chain compiles while another configures.
chain bzip2 xz-utils libarchive &
chain_a=$!
chain brotli curl &
chain_b=$!
chain re2 pugixml fmt utf8proc qrencode googletest &
chain_c=$!
failed=0
for c in $chain_a $chain_b $chain_c; do
  wait "$c" || failed=1
done
[ "$failed" -eq 0 ] || exit 1

rm -rf "$PREFIX/bin" "$PREFIX/share/man" "$PREFIX/share/doc"
echo "$versions" >"$PREFIX/.versions"
echo "build-deps: done in $(( $(date +%s) - start )) s" >&2
echo "$(( $(date +%s) - start ))" >"$PREFIX/.seconds"
touch "$PREFIX/.complete"
rm -rf "$WORK"
echo "$PREFIX"
