#!/usr/bin/env bash
# Installs what Brackwen needs on Debian 12 (only what is missing), then configures and builds.
# Sourced by run.sh and test.sh; safe to run again: it does nothing when everything is there.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

debian_packages=(
  build-essential cmake ninja-build pkg-config git procps
  libssl-dev libhyperscan-dev libre2-dev libpcre2-dev libicu-dev libarchive-dev zlib1g-dev
  libtbb-dev nlohmann-json3-dev libyara-dev libfmt-dev libcurl4-openssl-dev
  libbrotli-dev brotli libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clamav clamav-daemon clamav-freshclam
  chromium xvfb xauth imagemagick xdotool nodejs
  clang-16 libclang-rt-16-dev
)

missing_packages() {
  local pkg
  for pkg in "${debian_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || echo "$pkg"
  done
  # Debian ships npm apart from nodejs; other Node.js builds bring their own.
  command -v npm >/dev/null 2>&1 || echo npm
}

install_debian_packages() {
  local missing
  missing=$(missing_packages)
  [ -z "$missing" ] && return 0
  echo "setup: installing $(echo $missing | wc -w) Debian packages"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
  # The packaged daemons are not ours to run: tests start their own clamd on loopback.
  systemctl disable --now clamav-daemon clamav-freshclam >/dev/null 2>&1 || true
}

install_npm_packages() {
  cd "$repo_root"
  if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/@expo-google-fonts/big-shoulders-display ]; then
    echo "setup: installing npm packages"
    npm ci --no-audit --no-fund --loglevel=error
  fi
}

build_tree() {
  local dir=$1; shift
  cd "$repo_root"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$(nproc)"
}

install_debian_packages
install_npm_packages
