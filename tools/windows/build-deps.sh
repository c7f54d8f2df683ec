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

cmake_build() {  # cmake_build SOURCE_DIR [cmake options...]
  local dir=$1
  shift
  cmake -S "$dir" -B "$dir/_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DKV_MINGW_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_C_FLAGS="$CFLAGS_COMMON" \
    -DCMAKE_CXX_FLAGS="$CFLAGS_COMMON" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_POLICY_DEFAULT_CMP0077=NEW "$@" >>"$log" 2>&1
  cmake --build "$dir/_build" -j"$JOBS" >>"$log" 2>&1
  cmake --install "$dir/_build" >>"$log" 2>&1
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

# step NAME: true when NAME still has to be built (and announces it).
step() {
  [ -f "$PREFIX/.step-$1" ] && return 1
  echo "build-deps: $1" >&2
  return 0
}
done_step() { touch "$PREFIX/.step-$1"; }
mkdir -p "$PREFIX/lib/pkgconfig" "$PREFIX/include"

if step bzip2; then
  d=$(fetch bzip2 libbz2-dev)
  (cd "$d" && for f in blocksort huffman crctable randtable compress decompress bzlib; do
     $TRIPLE-gcc-posix $CFLAGS_COMMON -c $f.c -o $f.o
   done && $TRIPLE-ar rcs "$PREFIX/lib/libbz2.a" ./*.o && cp bzlib.h "$PREFIX/include/") >>"$log" 2>&1
  done_step bzip2
fi

if step xz-utils; then
  d=$(fetch xz-utils liblzma-dev)
  cmake_build "$d" -DCMAKE_C_FLAGS="$CFLAGS_COMMON"
  pc liblzma "LZMA" "-llzma" "-DLZMA_API_STATIC"
  done_step xz-utils
fi

if step libarchive; then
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
    -DBZIP2_INCLUDE_DIR="$PREFIX/include" >>"$log" 2>&1
  cmake --build "$d/_build" -j"$JOBS" --target archive_static >>"$log" 2>&1
  cp "$d/_build/libarchive/libarchive_static.a" "$PREFIX/lib/libarchive.a"
  cp "$d/libarchive/archive.h" "$d/libarchive/archive_entry.h" "$PREFIX/include/"
  done_step libarchive
fi

if step brotli; then
  d=$(fetch brotli libbrotli-dev)
  cmake_build "$d" -DBROTLI_DISABLE_TESTS=ON
  for l in common dec enc; do
    if [ -f "$PREFIX/lib/libbrotli$l-static.a" ]; then
      mv "$PREFIX/lib/libbrotli$l-static.a" "$PREFIX/lib/libbrotli$l.a"
    fi
    rm -f "$PREFIX/lib/libbrotli$l.dll.a"
  done
  rm -f "$PREFIX"/bin/libbrotli*.dll
  # Static libraries: the common one follows the decoder and encoder in every link.
  sed -i 's/^Libs: \(.*\)-lbrotli\(dec\|enc\)$/Libs: \1-lbrotli\2 -lbrotlicommon/' \
    "$PREFIX"/lib/pkgconfig/libbrotlidec.pc "$PREFIX"/lib/pkgconfig/libbrotlienc.pc
  done_step brotli
fi

if step curl; then
  d=$(fetch curl libcurl4-openssl-dev)
  cmake_build "$d" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DBUILD_CURL_EXE=OFF \
    -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=ON -DCURL_BROTLI=ON -DCURL_DISABLE_LDAP=ON \
    -DENABLE_MANUAL=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_ZSTD=OFF -DENABLE_UNICODE=ON
  done_step curl
fi

if step re2; then
  d=$(fetch re2 libre2-dev)
  # Debian's tarball leaves out the generated Unicode tables; its build makes them from the
  # system's Unicode data, as here.
  (cd "$d" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
   python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
   python3 re2/make_unicode_groups.py >re2/unicode_groups.cc) >>"$log" 2>&1
  cmake_build "$d" -DRE2_BUILD_TESTING=OFF
  [ -f "$PREFIX/lib/pkgconfig/re2.pc" ] || pc re2 "RE2" "-lre2"
  done_step re2
fi

if step pugixml; then
  d=$(fetch pugixml libpugixml-dev)
  cmake_build "$d" -DPUGIXML_BUILD_TESTS=OFF
  done_step pugixml
fi

if step fmt; then
  d=$(fetch fmtlib libfmt-dev)
  cmake_build "$d" -DFMT_TEST=OFF -DFMT_DOC=OFF
  done_step fmt
fi

if step utf8proc; then
  d=$(fetch utf8proc libutf8proc-dev)
  cmake_build "$d" -DUTF8PROC_ENABLE_TESTING=OFF
  pc libutf8proc "utf8proc" "-lutf8proc" "-DUTF8PROC_STATIC"
  done_step utf8proc
fi

if step qrencode; then
  d=$(fetch qrencode libqrencode-dev)
  cmake_build "$d" -DWITH_TOOLS=OFF -DWITHOUT_PNG=ON -DWITH_TESTS=OFF
  [ -f "$PREFIX/lib/pkgconfig/libqrencode.pc" ] || pc libqrencode "qrencode" "-lqrencode"
  done_step qrencode
fi

if step googletest; then
  mkdir -p "$WORK/src/googletest"
  cp -r /usr/src/googletest/. "$WORK/src/googletest/"
  cmake_build "$WORK/src/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=ON
  done_step googletest
fi

rm -rf "$PREFIX/bin" "$PREFIX/share/man" "$PREFIX/share/doc"
echo "$versions" >"$PREFIX/.versions"
echo "build-deps: done in $(( $(date +%s) - start )) s" >&2
echo "$(( $(date +%s) - start ))" >"$PREFIX/.seconds"
touch "$PREFIX/.complete"
rm -rf "$WORK"
echo "$PREFIX"
