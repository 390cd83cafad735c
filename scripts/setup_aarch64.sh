#!/usr/bin/env bash
# Installs what the aarch64 build of the test command needs (scripts/build_aarch64.sh):
# Debian's aarch64 cross compiler and qemu's user-mode emulator, and the arm64 tree of
# Debian's CPython 3.11 and the libraries the build compiles against and runs with
# (scripts/aarch64_sysroot.sh). Safe to re-run: it installs only what is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for package in g++-aarch64-linux-gnu qemu-user-static; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$ROOT/scripts/aarch64_sysroot.sh"
