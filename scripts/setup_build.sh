#!/usr/bin/env bash
# Installs what building the module needs, and nothing more: a C++20 compiler (Debian's
# g++) and the project's virtual environment .venv/ (made on first use, then reused) with
# the build requirements of pyproject.toml in it, and CMake and Ninja where the system has
# none. The demo needs only this; the test command needs more (scripts/setup_tests.sh),
# the aarch64 build more again (scripts/setup_aarch64.sh). Safe to re-run: it installs
# only what is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

command -v g++ >/dev/null || apt_install_missing g++

make_venv
