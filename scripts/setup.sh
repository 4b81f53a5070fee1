#!/usr/bin/env bash
# Installs what Brackwen needs on Debian 12, only what is missing; safe to run again. Sourced by
# run.sh, package.sh and test.sh, each of which calls setup_machine with what it needs; run alone,
# it sets up what building and running need. A user who is not root is asked for the Debian
# packages through sudo; everything else (npm packages, builds) runs as that user.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Building: the compiler and build tools, the libraries, and node for the page's font (npm).
build_packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libhyperscan-dev libre2-dev libpcre2-dev libicu-dev libarchive-dev zlib1g-dev
  libtbb-dev nlohmann-json3-dev libyara-dev libfmt-dev libcurl4-openssl-dev
  libbrotli-dev brotli libgtk-3-dev libwebkit2gtk-4.1-dev
  nodejs
)
# Running: the ClamAV tools the program runs, and ps for its memory checkpoints.
run_packages=(clamav-daemon clamav-freshclam procps)
# Making the Debian package: cpack reads file types with `file` (dpkg-shlibdeps comes with
# build-essential).
package_packages=(file)
# Only the tests: gtest, clamscan to compare with, the browser, the virtual display and a session
# bus for the page and the window, clang for the fuzz targets, clang-format for the sources'
# layout, and the package checks (AppArmor's parser with its abstractions and tunables, the
# metainfo validator, and curl to drive the test shell).
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev clamav
  chromium xvfb xauth imagemagick xdotool dbus-daemon
  clang-16 libclang-rt-16-dev clang-format-14
  lintian desktop-file-utils apparmor appstream curl
)

missing_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || echo "$pkg"
  done
  # Debian ships npm apart from nodejs; other Node.js builds bring their own.
  command -v npm >/dev/null 2>&1 || echo npm
}

# as_root COMMAND...: runs COMMAND as root, through sudo for a user who is not root.
as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

install_debian_packages() {
  local missing count
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  count=$(wc -w <<<"$missing")
  if [ "$(id -u)" = 0 ]; then
    echo "setup: installing $count Debian packages"
  elif command -v sudo >/dev/null 2>&1; then
    echo "setup: installing $count Debian packages through sudo:" $missing
  else
    echo "setup: $count Debian packages are missing:" $missing >&2
    echo "setup: install them as root (apt-get install), or install sudo, then run this again" >&2
    exit 1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # shellcheck disable=SC2086
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
  # The packaged daemons are not ours to run: the program and the tests start their own clamd
  # and freshclam. Only those installed just now are stopped.
  local service
  for service in clamav-daemon clamav-freshclam; do
    if grep -qx "$service" <<<"$missing"; then
      as_root systemctl disable --now "$service" >/dev/null 2>&1 || true
    fi
  done
}

install_npm_packages() {
  cd "$repo_root"
  if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/@expo-google-fonts/big-shoulders-display ]; then
    echo "setup: installing npm packages"
    npm ci --no-audit --no-fund --loglevel=error
  fi
}

# setup_machine NEED...: installs the packages of each NEED (build, run, package, test), then the
# npm packages.
setup_machine() {
  local need packages=()
  for need in "$@"; do
    case $need in
      build) packages+=("${build_packages[@]}") ;;
      run) packages+=("${run_packages[@]}") ;;
      package) packages+=("${package_packages[@]}") ;;
      test) packages+=("${test_packages[@]}") ;;
      *) echo "setup: unknown need $need" >&2; return 1 ;;
    esac
  done
  install_debian_packages "${packages[@]}"
  install_npm_packages
}

# build_tree DIR [-DNAME=VALUE...]: configures the build tree DIR when it has none yet or when one
# of the options differs from what it was configured with, then builds everything in it.
build_tree() {
  local dir=$1; shift
  cd "$repo_root"
  if [ ! -f "$dir/build.ninja" ] || ! tree_has_options "$dir" "$@"; then
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$(nproc)"
}

tree_has_options() {
  local dir=$1 option name value; shift
  for option in "$@"; do
    name=${option#-D}
    value=${name#*=}
    name=${name%%=*}
    grep -q "^${name}:[A-Z]*=${value}\$" "$dir/CMakeCache.txt" || return 1
  done
}

# build_program: the program in build/, with its window module and icons. A new tree is made
# without the tests and benchmarks, which need what only the tests install; a tree that test.sh
# made keeps them.
build_program() {
  cd "$repo_root"
  if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DBRACKWEN_TESTS=OFF -DBRACKWEN_BENCH=OFF >/dev/null
  fi
  cmake --build build -j "$(nproc)" --target brackwen
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  setup_machine build run
fi
