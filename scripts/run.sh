#!/usr/bin/env bash
# Sets up a Debian 12 machine (packages installed only when missing), builds, and runs Brackwen.
# Arguments are passed to the program: none opens the window, `--scan-json PATH...` scans.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
build_tree build
if [ -x "$repo_root/build/bin/brackwen" ]; then
  exec "$repo_root/build/bin/brackwen" "$@"
fi
echo "built the engine libraries under build/; the brackwen program is not part of this build yet"
