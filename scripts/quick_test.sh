#!/usr/bin/env bash
# The short test form, for the edit-test loop: builds the module and the C++ tests
# incrementally in build/dev (Release, Python 3.11), runs the C++ tests with ctest and the
# Python tests against that build on Python 3.11, and checks that they left nothing in the
# temporary folder. It sets nothing up (run scripts/setup.sh once) and leaves the rest of
# what scripts/test.sh runs (the release wheel, the sanitizers, Python 3.12 and 3.13, the
# stub checks, the build without liburing, aarch64) to that command.
#
#   scripts/quick_test.sh                          # everything above
#   scripts/quick_test.sh tests/test_into.py -k out  # the C++ tests, then these Python tests
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

use_private_tmpdir
BUILD="$ROOT/build/dev"

# pytest runs from a folder outside the source tree: paths given relative to here are
# made absolute first.
pytest_args=()
for argument in "$@"; do
  if [ -e "$argument" ]; then pytest_args+=("$(realpath "$argument")"); else pytest_args+=("$argument"); fi
done
if [ "${#pytest_args[@]}" -eq 0 ]; then pytest_args=("$ROOT/tests"); fi

failed=()
step() {
  local name="$1" start=$SECONDS; shift
  echo "=== $name" >&2
  if "$@"; then echo "=== $name: ok ($((SECONDS - start)) s)" >&2
  else echo "=== $name: FAILED ($((SECONDS - start)) s)" >&2; failed+=("$name"); fi
}

build() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTARNWELL_BUILD_MODULE=ON -DTARNWELL_BUILD_TESTS=ON \
    -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY311" >/dev/null || return 1
  cmake --build "$BUILD" -j2 >"$BUILD/build.log" 2>&1 ||
    { grep -E -A5 'error|FAILED' "$BUILD/build.log" | tail -60 >&2; return 1; }
}

python_tests() {
  local workdir="$TMPDIR/pytest"
  mkdir -p "$workdir/cwd" &&
    (cd "$workdir/cwd" && PYTHONPATH="$BUILD" TARNWELL_TEST_MODULE_DIR="$BUILD" \
      "$PY311" -m pytest -q -p no:cacheprovider --basetemp="$workdir/basetemp" \
      "${pytest_args[@]}")
  local status=$?
  rm -rf "$workdir"
  return $status
}

step "build (build/dev, incremental)" build || true
if [ "${#failed[@]}" -eq 0 ]; then
  step "C++ core tests" ctest --test-dir "$BUILD" --output-on-failure -j2
  step "Python tests, Python 3.11 (build/dev)" python_tests
fi
step "nothing left in the temporary folder" left_in_tmpdir

if [ "${#failed[@]}" -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "quick tests passed (the full command: scripts/test.sh)" >&2
