#!/usr/bin/env bash
# Sets up what building needs (packages installed only when missing), builds the program in build/
# and makes its Debian package there with cpack; prints the package's path.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
setup_machine build package
build_program
cpack --config "$repo_root/build/CPackConfig.cmake" -B "$repo_root/build" |
  sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p'
