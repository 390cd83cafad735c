#!/usr/bin/env bash
# Builds the module, installs it into the project's virtual environment .venv/ (made on
# first use, then reused), and runs the demo on sample stores that it makes in a
# temporary folder, removed when the demo ends, however it ends. Sets up only what the
# build needs (scripts/setup_build.sh). The build is incremental: its folder is
# build/demo, kept between runs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$ROOT/scripts/setup_build.sh"

workdir="$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-demo-XXXXXX")"
trap 'rm -rf "$workdir"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# No build isolation: the build requirements are in .venv already, and the build folder
# keeps what the last run compiled.
echo "demo: building and installing the module into $VENV" >&2
"$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
  --no-deps --force-reinstall --config-settings=build-dir="$ROOT/build/demo" "$ROOT" >&2

cd "$workdir"
"$VENV/bin/python" "$ROOT/examples/demo.py"
