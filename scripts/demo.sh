#!/usr/bin/env bash
# Sets up the machine, builds and installs the module, and runs the demo on a sample
# store that it creates in a temporary folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$ROOT/scripts/setup.sh"
install_wheel "$PY311" "$(build_wheel)"
cd "$(mktemp -d)"
exec "$PY311" "$ROOT/examples/demo.py"
