#!/usr/bin/env bash
# Sets up a Debian 12 machine (packages installed only when missing), builds, and runs Brackwen as
# the user who runs it. Arguments are passed to the program: none opens the window,
# `--scan-json PATH...` scans.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
# What the set-up and the build print goes to standard error: standard output is the program's.
setup_machine build run >&2
build_program >&2
exec "$repo_root/build/bin/brackwen" "$@"
