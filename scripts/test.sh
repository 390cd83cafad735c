#!/usr/bin/env bash
# Sets up the machine and runs every check of the package as a user and a package index
# meet it, then every test:
# - the release wheel: an sdist of the tracked files, built into a wheel in a fresh virtual
#   environment as pip builds it for a user (build requirements from the package index),
#   with the system's JSON package hidden from CMake; repaired by auditwheel to the lowest
#   manylinux tag this machine allows, checked with abi3audit --strict, installed in that
#   environment and used once;
# - clang's thread-safety analysis of the core's lock annotations;
# - the C++ core tests, plain, under ThreadSanitizer, and under AddressSanitizer with
#   LeakSanitizer and UBSan (a leak fails the test that made it);
# - the Python tests against that wheel installed on Python 3.11, 3.12 and 3.13 (among
#   them the check that the module exports nothing but its entry point);
# - mypy's stubtest of the installed stub package, and mypy --strict on a typed client;
# - the Python tests against a build of the module under AddressSanitizer and UBSan;
# - the aarch64 build (scripts/build_aarch64.sh): the C++ core tests cross-compiled and run
#   under qemu, the aarch64 wheel repaired by auditwheel and checked with abi3audit, and
#   that wheel used by Debian's arm64 Python 3.11 under qemu, which runs the Python tests
#   against it;
# - the check that the tests left nothing in the run's temporary folder.
# Runs every step, prints each step's time at the end, then exits non-zero if any step
# failed. The short form for the edit-test loop is scripts/quick_test.sh.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$ROOT/scripts/setup.sh" || exit 1
use_private_tmpdir

failed=()
times=()
step() {
  local name="$1" start=$SECONDS result=ok; shift
  echo "=== $name" >&2
  "$@" || { result=FAILED; failed+=("$name"); }
  echo "=== $name: $result ($((SECONDS - start)) s)" >&2
  times+=("$(printf '%6d s  %-6s  %s' "$((SECONDS - start))" "$result" "$name")")
}

RELEASE="$ROOT/build/release"
WHEEL=""

# The folders of the system's nlohmann_json CMake package, ';'-separated for
# CMAKE_IGNORE_PATH (empty where there is none).
system_json_cmake_dirs() {
  local dirs=() dir
  for dir in /usr/share/cmake/nlohmann_json* /usr/lib/cmake/nlohmann_json* \
             /usr/lib/*/cmake/nlohmann_json* /usr/lib64/cmake/nlohmann_json* \
             /usr/local/share/cmake/nlohmann_json* /usr/local/lib/cmake/nlohmann_json*; do
    if [ -d "$dir" ]; then dirs+=("$dir"); fi
  done
  (IFS=';'; echo "${dirs[*]}")
}

release_wheel() {
  rm -rf "$RELEASE"
  mkdir -p "$RELEASE"
  local sdist venv="$RELEASE/venv" log="$RELEASE/wheel-build.log"
  (cd "$ROOT" && "$PY311" -c \
    'import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])' \
    "$RELEASE" >&2) || return 1
  sdist="$(ls "$RELEASE"/tarnwell-*.tar.gz)" || return 1
  echo "sdist: $(basename "$sdist")" >&2
  if git -C "$ROOT" rev-parse --git-dir >/dev/null 2>&1; then
    "$PY311" "$ROOT/scripts/check_sdist.py" "$sdist" "$ROOT" || return 1
  fi

  # pip's own build: an isolated environment with the build requirements of pyproject.toml.
  "$PY311" -m venv "$venv" || return 1
  if ! "$venv/bin/python" -m pip wheel --no-deps --disable-pip-version-check -v \
         --config-settings="cmake.define.CMAKE_IGNORE_PATH=$(system_json_cmake_dirs)" \
         -w "$RELEASE/raw" "$sdist" >"$log" 2>&1; then
    tail -40 "$log" >&2
    return 1
  fi
  if ! grep -F "JSON reader: headers of the nlohmann-json Python distribution" "$log" >&2; then
    echo "the wheel build did not take the nlohmann-json distribution's headers: $log" >&2
    return 1
  fi

  # liburing is linked in statically: the wheel needs nothing of it at run time.
  if ! grep -F "Disk reads: io_uring through" "$log" >&2; then
    echo "the wheel build did not link liburing's static library: $log" >&2
    return 1
  fi

  PATH="$(python_scripts "$PY311"):$PATH" "$PY311" -m auditwheel repair -w "$RELEASE/wheelhouse" "$RELEASE"/raw/tarnwell-*.whl \
    >"$RELEASE/auditwheel.log" 2>&1 || { cat "$RELEASE/auditwheel.log" >&2; return 1; }
  WHEEL="$(ls "$RELEASE"/wheelhouse/tarnwell-*-cp311-abi3-manylinux_*.whl)" || return 1
  echo "wheel: $(basename "$WHEEL")" >&2
  if "$PY311" -m zipfile -l "$WHEEL" | grep -F ".libs/" >&2; then
    echo "auditwheel grafted shared libraries into the wheel" >&2
    return 1
  fi
  "$PY311" -m abi3audit --strict --report "$WHEEL" || return 1

  # In the same fresh environment: a view with a manifest goes through the JSON reader
  # that the build took from the package index.
  pip_quiet "$venv/bin/python" "$WHEEL" || return 1
  local workdir status
  workdir="$(mktemp -d)"
  (cd "$workdir" && "$venv/bin/python" -c '
import _tarnwell
open("v.bin", "wb").write(bytes(40))
open("v.manifest.json", "w").write("{\"slot_bytes\": 8, \"grans\": 3}")
view = _tarnwell.View("v.bin")
assert (view.slot_bytes(), view.len()) == (8, 3), (view.slot_bytes(), view.len())
print("installed from the sdist:", _tarnwell.__file__)
')
  status=$?
  rm -rf "$workdir"
  return $status
}

# The installed stub package against the module (stubtest), and a client typed against it
# (mypy --strict, which also fails on an ignore comment that is not needed).
stub_checks() {
  install_wheel "$PY311" "$WHEEL" || return 1
  local workdir status
  workdir="$(mktemp -d)"
  (cd "$workdir" && "$PY311" -m mypy.stubtest _tarnwell &&
    "$PY311" -m mypy --strict --no-incremental "$ROOT/tests/typed_client.py")
  status=$?
  rm -rf "$workdir"
  return $status
}

# Every core source through clang's thread-safety analysis, without compiling it: a
# member read or written without the lock its annotation names fails the step. The JSON
# reader comes from the system package setup.sh installs.
thread_safety_check() {
  local source status=0
  for source in "$ROOT"/core/*.cc "$ROOT"/io/*.cc "$ROOT"/rowids/*.cc; do
    case "$source" in *_test.cc | *_bench.cc) continue ;; esac
    [ -e "$source" ] || continue  # a folder without sources
    clang++ -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I"$ROOT" \
      "$source" || status=1
  done
  return $status
}

cxx_tests() {
  local dir="$ROOT/build/$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DTARNWELL_BUILD_TESTS=ON "$@" >/dev/null &&
    cmake --build "$dir" >/dev/null &&
    ctest --test-dir "$dir" --output-on-failure -j2
}

# The build under AddressSanitizer and UBSan, one for the C++ tests and the module that the
# Python tests load under them (the core is compiled once for both).
ASAN_BUILD="$ROOT/build/asan"

# The C++ tests with leak checking on: the core runs no interpreter, so whatever it still
# holds at exit is a leak.
cxx_leak_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    cxx_tests asan -DTARNWELL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWELL_BUILD_MODULE=ON -DPython_EXECUTABLE="$PY311"
}

# Runs the Python tests from a directory outside the source tree, so that the module
# comes from the installed package (or from PYTHONPATH, for the sanitizer build).
python_tests() {
  local py="$1"; shift
  local workdir
  workdir="$(mktemp -d)"
  (cd "$workdir" && "$py" -W error -c 'import _tarnwell' &&
    "$py" -m pytest -q -p no:cacheprovider --basetemp="$workdir/basetemp" "$ROOT/tests" "$@")
  local status=$?
  rm -rf "$workdir"
  return $status
}

installed_tests() {
  local py="$1"
  [ -n "$py" ] || { echo "interpreter not found" >&2; return 1; }
  install_wheel "$py" "$WHEEL" && python_tests "$py"
}

# The Ctrl-C tests once more as a background job of a non-interactive shell, nohup or a CI
# runner starts them: with SIGINT ignored, which every child inherits, so that each child
# sent SIGINT must put its handler in place itself. The check first fails the step where
# the ignored SIGINT did not reach the interpreter (timeout(1) in between resets it).
interrupt_tests_with_sigint_ignored() {
  local workdir status
  workdir="$(mktemp -d)"
  (trap '' INT
   cd "$workdir" &&
     "$PY311" -c 'import signal, sys
signal.getsignal(signal.SIGINT) == signal.SIG_IGN or sys.exit("SIGINT is not ignored")' &&
     "$PY311" -m pytest -q -p no:cacheprovider --basetemp="$workdir/basetemp" \
       "$ROOT/tests/test_interrupt.py")
  status=$?
  rm -rf "$workdir"
  return $status
}

asan_tests() {
  local dir="$ASAN_BUILD"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DTARNWELL_BUILD_MODULE=ON -DTARNWELL_BUILD_TESTS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_SANITIZE=address,undefined \
    -DPython_EXECUTABLE="$PY311" >/dev/null &&
    cmake --build "$dir" >/dev/null || return 1
  local asan
  asan="$(g++ -print-file-name=libasan.so)"
  # Leak checking is off: the interpreter itself keeps memory until exit by design. The
  # runtime leaves SIGBUS alone, so that the module's own handler recovers faults of its
  # mapped reads here as in a plain build. PYTHONMALLOC=malloc: Python's objects come from
  # the sanitizer's allocator, which clears their shadow; the interpreter's own arenas are
  # plain mappings, and one mapped where a thread stack of the parent of a forked child lay
  # would keep that stack's poisoned shadow and fail a read of a fresh string.
  PYTHONPATH="$dir" TARNWELL_TEST_MODULE_DIR="$dir" LD_PRELOAD="$asan" TARNWELL_TEST_SANITIZER=1 \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:handle_sigbus=0:allow_user_segv_handler=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    python_tests "$PY311"
}

# A build without liburing, as on a machine that has only a compiler and Python: it reads
# rows from the disk on the thread pool, and every test passes as with the rings.
without_liburing_tests() {
  local dir="$ROOT/build/without-liburing"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DTARNWELL_BUILD_MODULE=ON -DCMAKE_BUILD_TYPE=Release \
    -DTARNWELL_USE_LIBURING=OFF -DPython_EXECUTABLE="$PY311" >/dev/null &&
    cmake --build "$dir" >/dev/null || return 1
  if nm "$dir"/_tarnwell*.so | grep -q io_uring_queue_init; then
    echo "the build without liburing holds liburing's code" >&2
    return 1
  fi
  PYTHONPATH="$dir" TARNWELL_TEST_MODULE_DIR="$dir" TARNWELL_TEST_WITHOUT_LIBURING=1 \
    python_tests "$PY311"
}

step "release wheel: sdist, built without the system JSON package, auditwheel, abi3audit" \
  release_wheel
step "thread-safety analysis of the lock annotations (clang)" thread_safety_check
step "C++ core tests" cxx_tests cxx
step "C++ core tests under ThreadSanitizer" cxx_tests cxx-tsan -DTARNWELL_SANITIZE=thread \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "C++ core tests under AddressSanitizer, LeakSanitizer and UBSan" cxx_leak_tests
if [ -n "$WHEEL" ]; then
  step "Python tests, Python 3.11 (installed wheel)" installed_tests "$PY311"
  step "Python 3.11: Ctrl-C tests (test_interrupt.py) again with SIGINT ignored" \
    interrupt_tests_with_sigint_ignored
  step "Python tests, Python 3.12 (installed wheel)" installed_tests "$PY312"
  step "Python tests, Python 3.13 (installed wheel)" installed_tests "$PY313"
  step "stub: stubtest and mypy on a typed client" stub_checks
fi
step "Python tests against a build without liburing (disk reads on the pool)" \
  without_liburing_tests
step "Python tests under AddressSanitizer and UBSan" asan_tests
step "aarch64: C++ core tests, the wheel and the Python tests under qemu" \
  "$ROOT/scripts/build_aarch64.sh"

step "nothing left in the temporary folder" left_in_tmpdir

echo "=== times" >&2
printf '%s\n' "${times[@]}" >&2
if [ "${#failed[@]}" -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "all tests passed" >&2
