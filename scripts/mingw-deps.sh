#!/usr/bin/env bash
# Cross-builds static OpenSSL 3, nghttp2 and libcurl (OpenSSL, zlib, HTTP/2) for 64-bit Windows from
# Debian's own source packages, into PREFIX (default /var/cache/orvi/mingw-deps), each library once.
# About eight minutes on two cores for all three.
# Usage: scripts/mingw-deps.sh [PREFIX]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
toolchain=$(dirname "$here")/cmake/mingw-w64-x86_64.cmake
prefix=${1:-/var/cache/orvi/mingw-deps}
# Each library's recipe has a number, kept in the prefix once the library is in: a library built by
# another recipe is built again (libcurl also when OpenSSL or nghttp2 is).
declare -A recipe=([openssl]=3 [nghttp2]=2)
recipe[curl]="2-${recipe[openssl]}-${recipe[nghttp2]}"
wanted=()
for name in openssl nghttp2 curl; do
  [ "$(cat "$prefix/.orvi-recipe-$name" 2>/dev/null)" = "${recipe[$name]}" ] || wanted+=("$name")
done
[ ${#wanted[@]} -eq 0 ] && exit 0
built() { echo "${recipe[$1]}" >"$prefix/.orvi-recipe-$1"; }
wants() { [[ " ${wanted[*]} " == *" $1 "* ]]; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvi-mingw-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Source package lists of the machine's own archives, kept apart from the system's apt state.
mkdir -p parts lists/partial
{
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
  grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' || true
} >parts/sources.sources
apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts" -o "Dir::State::Lists=$work/lists")
apt-get "${apt_options[@]}" update -qq
# Debian's fixes matter (its nghttp2 has the limit on CONTINUATION frames that the HTTP/2 server sets),
# so a package is unpacked with its patches; where the archive no longer holds the patches of the
# version it lists, the upstream release alone is built.
apt-get "${apt_options[@]}" source --download-only "${wanted[@]}" >/dev/null || true
unpack() {
  local name=$1 dsc="" f tarball
  for f in "$name"_*.dsc; do [ -e "$f" ] && dsc=$f; done
  if [ -n "$dsc" ] && dpkg-source --no-check -x "$dsc" "src-$name" >/dev/null 2>&1; then
    return
  fi
  rm -rf "src-$name"
  mkdir "src-$name"
  for tarball in "$name"_*.orig.tar.*; do
    case $tarball in *.asc) ;; *) tar xf "$tarball" -C "src-$name" --strip-components=1 ;; esac
  done
  echo "mingw-deps.sh: $name without Debian's patches (the archive lacks them)" >&2
}
for name in "${wanted[@]}"; do unpack "$name"; done

mkdir -p "$prefix"
# OpenSSL's built-in folders are paths of this machine, which on Windows anybody could create on the
# user's drive: no configuration file is read unless OPENSSL_CONF names one, and nothing is loaded from
# them at run time (no engines, no provider modules). Ciphers and protocols that neither TLS 1.2/1.3
# nor ACME use are left out, which also shortens the build.
if wants openssl; then
  (cd src-openssl &&
    ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests no-autoload-config \
      no-engine no-module no-legacy no-aria no-bf no-camellia no-cast no-idea no-md2 no-mdc2 no-rc2 no-rc4 \
      no-rc5 no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-srp no-ssl3 no-dtls no-ts no-cms \
      "--prefix=$prefix" >/dev/null &&
    make -j"$(nproc)" build_libs >/dev/null 2>&1 && make install_dev >/dev/null)
  built openssl
fi

# nghttp2 1.52 finds both clock_gettime (winpthreads has one) and GetTickCount64, a pair its time
# source does not build with: the monotonic tick count of Windows is the one used.
if wants nghttp2; then
  cmake -S src-nghttp2 -B nghttp2-build -G Ninja "-DCMAKE_TOOLCHAIN_FILE=$toolchain" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_INSTALL_PREFIX=$prefix" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DHAVE_CLOCK_GETTIME=0 >/dev/null
  ninja -C nghttp2-build install >/dev/null
  built nghttp2
fi

# HTTP and HTTPS only. No CA bundle path is built in (a Linux path would be); the client names its
# trust at run time.
if wants curl; then
  cmake -S src-curl -B curl-build -G Ninja "-DCMAKE_TOOLCHAIN_FILE=$toolchain" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_INSTALL_PREFIX=$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON "-DOPENSSL_INCLUDE_DIR=$prefix/include" \
    "-DLIB_EAY=$prefix/lib64/libcrypto.a" "-DSSL_EAY=$prefix/lib64/libssl.a" \
    -DUSE_NGHTTP2=ON "-DNGHTTP2_INCLUDE_DIR=$prefix/include" "-DNGHTTP2_LIBRARY=$prefix/lib/libnghttp2.a" \
    -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB -DCURL_ZLIB=ON -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF >/dev/null
  ninja -C curl-build install >/dev/null
  built curl
fi
echo "mingw-deps.sh: OpenSSL, nghttp2 and libcurl for Windows are in $prefix" >&2
