#!/usr/bin/env bash
# Installs what the aarch64 build of the test command needs (scripts/build_aarch64.sh):
# Debian's aarch64 cross compiler and qemu's user-mode emulator, and the arm64 tree of
# Debian's CPython 3.11 and the libraries the build compiles against and runs with
# (scripts/aarch64_sysroot.sh). Safe to re-run: it installs only what is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

apt_install_missing g++-aarch64-linux-gnu qemu-user-static

"$ROOT/scripts/aarch64_sysroot.sh"
