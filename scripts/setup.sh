#!/usr/bin/env bash
# Installs everything the build, the demo and every test need: each part's own script in
# turn, the build's (scripts/setup_build.sh), the test command's (scripts/setup_tests.sh)
# and the aarch64 build's (scripts/setup_aarch64.sh). Safe to re-run: it installs only
# what is missing.
set -euo pipefail
here="$(dirname "${BASH_SOURCE[0]}")"
"$here/setup_build.sh"
"$here/setup_tests.sh"
"$here/setup_aarch64.sh"
