#!/usr/bin/env bash
# Sets up the machine, builds the stable-ABI wheel, checks it with abi3audit, installs it
# and runs every test: the C++ core tests (plain and under ThreadSanitizer), the Python
# tests against the installed package on Python 3.11, 3.12 and 3.13, and the Python tests
# against a build of the module under AddressSanitizer and UBSan.
# Runs every step, then exits non-zero if any step failed.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$ROOT/scripts/setup.sh" || exit 1

failed=()
step() {
  local name="$1"; shift
  echo "=== $name" >&2
  if "$@"; then echo "=== $name: ok" >&2; else echo "=== $name: FAILED" >&2; failed+=("$name"); fi
}

WHEEL=""
build_and_audit() {
  WHEEL="$(build_wheel)" || return 1
  "$PY311" -m abi3audit --strict --report "$WHEEL"
}

cxx_tests() {
  local dir="$ROOT/build/$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DTARNWELL_BUILD_TESTS=ON "$@" >/dev/null &&
    cmake --build "$dir" >/dev/null &&
    ctest --test-dir "$dir" --output-on-failure -j2
}

# Runs the Python tests from a directory outside the source tree, so that the module
# comes from the installed package (or from PYTHONPATH, for the sanitizer build).
python_tests() {
  local py="$1"; shift
  local workdir
  workdir="$(mktemp -d)"
  (cd "$workdir" && "$py" -W error -c 'import _tarnwell' &&
    "$py" -m pytest -q -p no:cacheprovider "$ROOT/tests" "$@")
  local status=$?
  rm -rf "$workdir"
  return $status
}

installed_tests() {
  local py="$1"
  [ -n "$py" ] || { echo "interpreter not found" >&2; return 1; }
  install_wheel "$py" "$WHEEL" && python_tests "$py"
}

asan_tests() {
  local dir="$ROOT/build/asan-module"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DTARNWELL_BUILD_MODULE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWELL_SANITIZE=address,undefined -DPython_EXECUTABLE="$PY311" >/dev/null &&
    cmake --build "$dir" >/dev/null || return 1
  local asan
  asan="$(g++ -print-file-name=libasan.so)"
  # Leak checking is off: the interpreter itself keeps memory until exit by design. The
  # runtime leaves SIGBUS alone, so that the module's own handler recovers faults of its
  # mapped reads here as in a plain build.
  PYTHONPATH="$dir" LD_PRELOAD="$asan" TARNWELL_TEST_SANITIZER=1 \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:handle_sigbus=0:allow_user_segv_handler=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    python_tests "$PY311"
}

step "wheel build and abi3audit --strict" build_and_audit
step "C++ core tests" cxx_tests cxx
step "C++ core tests under ThreadSanitizer" cxx_tests cxx-tsan -DTARNWELL_SANITIZE=thread \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -n "$WHEEL" ]; then
  step "Python tests, Python 3.11 (installed wheel)" installed_tests "$PY311"
  step "Python tests, Python 3.12 (installed wheel)" installed_tests "$PY312"
  step "Python tests, Python 3.13 (installed wheel)" installed_tests "$PY313"
fi
step "Python tests under AddressSanitizer and UBSan" asan_tests

if [ "${#failed[@]}" -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "all tests passed" >&2
