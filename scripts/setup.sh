#!/usr/bin/env bash
# Installs every Debian package that building, running and testing BrimTrace Print needs, and
# fills the npm cache that the build and the test servers install from. Safe to run again:
# packages already present are left as they are.
set -euo pipefail

packages=(
  # build
  cmake g++ pkg-config make
  libgtk-3-dev libwebkit2gtk-4.1-dev nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang clang-format
  # reading barcodes in pictures: PDF pages, barcode decoding, :Z64: graphics
  libpoppler-cpp-dev libzxing-dev zlib1g-dev
  # fuzz targets: clang 19 compiles libstdc++ 12's <expected>; its runtimes carry libFuzzer
  clang-19 libclang-rt-19-dev
  # tests
  cups cups-client cups-daemon cups-filters ghostscript
  python3 xvfb xauth webkit2gtk-driver python3-selenium x11-apps imagemagick
  nodejs socat desktop-file-utils ca-certificates openssl
  # the single-window test runs the program in its own session bus
  dbus-daemon
  # test pictures: barcodes drawn by zint, PDFs written with cairo
  libzint-dev libcairo2-dev
  # the Debian package: dpkg-shlibdeps for its library dependencies, appstreamcli for its metadata
  dpkg-dev appstream
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Some Node.js builds ship npm inside the nodejs package and conflict with Debian's npm.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The npm packages that the lock files pin, put in npm's cache (npm_config_cache chooses another
# one): the build and the test command install with --prefer-offline, which takes every package
# from the cache, so after this step nothing needs the registry. A lock file whose packages are
# cached already (its stamp is there) costs nothing here.
repo=$(cd "$(dirname "$0")/.." && pwd)
stamps="$(npm config get cache)/_brimtrace-print"
mkdir -p "$stamps"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for dir in web tests/fixtures tests/web; do
  stamp="$stamps/$(cat "$repo/$dir/package.json" "$repo/$dir/package-lock.json" |
    sha256sum | cut -c1-64)"
  [ -e "$stamp" ] && continue
  # Installing into a scratch folder is what puts every package of the lock file in the cache.
  rm -rf "${scratch:?}"/*
  cp "$repo/$dir/package.json" "$repo/$dir/package-lock.json" "$scratch"
  if ! (cd "$scratch" && npm ci --prefer-offline --ignore-scripts --no-audit --no-fund \
    --loglevel=error >&2); then
    echo "setup: could not cache the npm packages of $dir/package-lock.json" >&2
    exit 1
  fi
  touch "$stamp"
done
