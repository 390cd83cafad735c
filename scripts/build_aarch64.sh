#!/usr/bin/env bash
# Builds and checks the module for 64-bit ARM Linux on this x86_64 machine, with Debian's
# cross compiler and qemu-aarch64-static (scripts/setup.sh installs both and the arm64
# tree of scripts/aarch64_sysroot.sh):
# - the C++ core tests, cross-compiled with cmake/aarch64-linux-gnu.cmake and run by
#   ctest under the emulator (death tests start their program again: through binfmt_misc),
#   on 4 KiB pages and again on 64 KiB pages;
# - the wheel from the same sources and flags (cp311-abi3, linux_aarch64), repaired by
#   auditwheel to the lowest manylinux tag its symbols allow, into dist/aarch64/, and
#   checked with abi3audit --strict;
# - that wheel unpacked and imported by Debian's arm64 CPython 3.11 under the emulator,
#   on 4 KiB and on 64 KiB pages, which reads a store written by this machine's
#   interpreter (scripts/aarch64_smoke.py);
# - the Python tests (tests/) run by that interpreter against that wheel, with the arm64
#   builds of the test requirements that pyproject.toml lists for the release wheels
#   (installed from the package index into $AARCH64_CACHE/test-requirements).
# Runs every step and prints how long each took; exits non-zero if any failed.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

for tool in aarch64-linux-gnu-g++ qemu-aarch64-static; do
  command -v "$tool" >/dev/null || { echo "error: no $tool (run scripts/setup.sh)" >&2; exit 1; }
done
"$ROOT/scripts/aarch64_sysroot.sh" || exit 1

# The toolchain file takes the arm64 tree from here; the emulator, for programs started
# through binfmt_misc, from QEMU_LD_PREFIX.
export TARNWELL_AARCH64_SYSROOT="$AARCH64_SYSROOT"
export QEMU_LD_PREFIX="$AARCH64_SYSROOT"
TOOLCHAIN="$ROOT/cmake/aarch64-linux-gnu.cmake"
DIST="$ROOT/dist/aarch64"
WHEEL=""

failed=()
step() {
  local name="$1" start=$SECONDS; shift
  echo "=== aarch64: $name" >&2
  if "$@"; then
    echo "=== aarch64: $name: ok ($((SECONDS - start)) s)" >&2
  else
    echo "=== aarch64: $name: FAILED ($((SECONDS - start)) s)" >&2
    failed+=("$name")
  fi
}

emulation() {
  register_aarch64_binfmt || { echo "binfmt_misc: no qemu-aarch64 entry could be registered" >&2; return 1; }
  # An arm64 program started by name, as a death test or a child process starts one.
  local machine
  machine="$("$AARCH64_SYSROOT/usr/bin/python3.11" -c 'import os; print(os.uname().machine)')" &&
    [ "$machine" = aarch64 ] || { echo "an arm64 program started by name ran as '$machine'" >&2; return 1; }
}

cxx_tests() {
  local dir="$AARCH64_CACHE/cxx"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DTARNWELL_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" >"$AARCH64_CACHE/cxx-configure.log" 2>&1 ||
    { tail -30 "$AARCH64_CACHE/cxx-configure.log" >&2; return 1; }
  # The ring tests need liburing built in; under the emulator they find no ring and skip.
  grep -F "Disk reads: io_uring through $AARCH64_SYSROOT" "$AARCH64_CACHE/cxx-configure.log" >&2 ||
    { echo "the aarch64 tests did not link the arm64 liburing" >&2; return 1; }
  cmake --build "$dir" -j2 >"$AARCH64_CACHE/cxx-build.log" 2>&1 ||
    { grep -E -A5 'error|FAILED' "$AARCH64_CACHE/cxx-build.log" | tail -60 >&2; return 1; }
  ctest --test-dir "$dir" --output-on-failure -j2
}

# The same tests on 64 KiB pages, as aarch64 kernels built for them run (qemu gives the
# emulated programs that page size): whatever takes a page to be 4 KiB fails here.
cxx_tests_64k_pages() {
  QEMU_PAGESIZE=65536 ctest --test-dir "$AARCH64_CACHE/cxx" --output-on-failure -j2
}

wheel() {
  local log="$AARCH64_CACHE/wheel-build.log" raw="$AARCH64_CACHE/raw" repaired="$AARCH64_CACHE/wheelhouse"
  rm -rf "$raw" "$repaired" "$DIST"
  # scikit-build-core hands CMake the building interpreter's include folder: the arm64
  # headers replace it. The tag's platform comes from _PYTHON_HOST_PLATFORM.
  if ! _PYTHON_HOST_PLATFORM=linux-aarch64 "$PY311" -m pip wheel "$ROOT" --no-build-isolation \
         --no-deps -v --disable-pip-version-check \
         --config-settings=cmake.define.CMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
         --config-settings=cmake.define.Python_INCLUDE_DIR="$AARCH64_SYSROOT/usr/include/python3.11" \
         --config-settings=build-dir="$AARCH64_CACHE/wheel" \
         -w "$raw" >"$log" 2>&1; then
    tail -40 "$log" >&2
    return 1
  fi
  grep -F "Disk reads: io_uring through $AARCH64_SYSROOT" "$log" >&2 ||
    { echo "the aarch64 wheel did not link the arm64 liburing: $log" >&2; return 1; }
  ls "$raw"/tarnwell-*-cp311-abi3-linux_aarch64.whl >&2 ||
    { echo "no cp311-abi3 linux_aarch64 wheel in $raw" >&2; return 1; }

  PATH="$(python_scripts "$PY311"):$PATH" "$PY311" -m auditwheel repair -w "$repaired" \
    "$raw"/tarnwell-*.whl >"$AARCH64_CACHE/auditwheel.log" 2>&1 ||
    { cat "$AARCH64_CACHE/auditwheel.log" >&2; return 1; }
  local repaired_wheel
  repaired_wheel="$(ls "$repaired"/tarnwell-*-cp311-abi3-manylinux_*_aarch64.whl)" || return 1
  if "$PY311" -m zipfile -l "$repaired_wheel" | grep -F ".libs/" >&2; then
    echo "auditwheel grafted shared libraries into the wheel" >&2
    return 1
  fi
  "$PY311" -m abi3audit --strict --report "$repaired_wheel" || return 1
  mkdir -p "$DIST" && cp "$repaired_wheel" "$DIST/" || return 1
  WHEEL="$DIST/$(basename "$repaired_wheel")"
  echo "wheel: $WHEEL" >&2
}

# The wheel unpacked into the folder $1/site, as an installer would lay it out.
unpack_wheel() {
  mkdir -p "$1/site" && (cd "$1/site" && "$PY311" -m zipfile -e "$WHEEL" .)
}

# On the emulator's usual 4 KiB pages, then on 64 KiB pages as aarch64 kernels built for
# them run; each check cuts a shard of its own fresh store.
smoke() {
  local workdir status=0 page
  workdir="$(mktemp -d)"
  unpack_wheel "$workdir" || status=1
  for page in 4096 65536; do
    [ "$status" = 0 ] || break
    (cd "$workdir" && "$PY311" "$ROOT/scripts/aarch64_smoke.py" write "store-$page" &&
      PYTHONPATH="$workdir/site" QEMU_PAGESIZE="$page" \
        "$AARCH64_SYSROOT/usr/bin/python3.11-emulated" "$ROOT/scripts/aarch64_smoke.py" check "store-$page") ||
      status=1
  done
  rm -rf "$workdir"
  return $status
}

# The requirements of the Python tests, as the release wheels' tests list them
# ([tool.cibuildwheel] test-requires), in arm64 builds for CPython 3.11 of every manylinux
# tag the arm64 tree's C library allows (2.36): numpy's current wheels need 2.28.
TEST_REQUIREMENTS="$AARCH64_CACHE/test-requirements"
test_requirements() {
  local requirements=() platforms=() minor wanted
  local stamp="$TEST_REQUIREMENTS/.tarnwell-test-requirements"
  readarray -t requirements < <("$PY311" -c 'import sys, tomllib
with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["tool"]["cibuildwheel"]["test-requires"]))' \
    "$ROOT/pyproject.toml") && [ "${#requirements[@]}" -gt 0 ] ||
    { echo "no test-requires in pyproject.toml's [tool.cibuildwheel]" >&2; return 1; }
  for minor in $(seq 17 36); do platforms+=(--platform "manylinux_2_${minor}_aarch64"); done
  wanted="$(printf '%s\n' "${requirements[@]}" "${platforms[@]}")"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
    echo "test requirements: already in $TEST_REQUIREMENTS" >&2
    return 0
  fi
  rm -rf "$TEST_REQUIREMENTS"
  pip_quiet "$PY311" --target "$TEST_REQUIREMENTS" "${platforms[@]}" --only-binary=:all: \
    --python-version 3.11 --implementation cp "${requirements[@]}" || return 1
  echo "$wanted" >"$stamp"
  ls "$TEST_REQUIREMENTS" | grep -F .dist-info >&2
}

# The tests of what depends on the page size: rows read through mappings and files cut
# under them. The SIGBUS handler shared with other code is tested on 64 KiB pages by the
# C++ tests only: on such pages qemu cannot map a file again over a cut one as the kernel
# does (the mapping fails, or reads past the file's end give zeros instead of SIGBUS), which
# the other library of test_shared_sigbus.py does.
SIXTY_FOUR_KIB_PAGE_TESTS=(test_mapped_reads.py test_faults.py test_fetch.py)

# The Python tests against the wheel unpacked into a folder of its own (which
# test_module's check of where the module lies is told), from a folder outside the
# source tree; then those above again on 64 KiB pages. The programs and libraries that
# tests build for the interpreter under test are built by the cross compiler against the
# arm64 tree, and run by name through binfmt_misc.
python_tests() {
  local workdir status
  workdir="$(mktemp -d)"
  mkdir -p "$workdir/cwd" && unpack_wheel "$workdir" || { rm -rf "$workdir"; return 1; }
  # The tree's include folder after the compiler's own, as in the toolchain file; the
  # libraries that libpython needs, for the linker, from the tree.
  (cd "$workdir/cwd" &&
    export PYTHONPATH="$workdir/site:$TEST_REQUIREMENTS" TARNWELL_TEST_MODULE_DIR="$workdir/site" \
      TARNWELL_TEST_CC="$(printf '%q ' aarch64-linux-gnu-gcc -idirafter "$AARCH64_SYSROOT/usr/include" \
        "-Wl,-rpath-link=$AARCH64_SYSROOT/usr/lib/aarch64-linux-gnu")" &&
    "$AARCH64_SYSROOT/usr/bin/python3.11-emulated" -W error -c 'import _tarnwell' &&
    "$AARCH64_SYSROOT/usr/bin/python3.11-emulated" -m pytest -q -p no:cacheprovider -rs \
      --basetemp="$workdir/basetemp" --durations=25 "$ROOT/tests" &&
    echo "=== aarch64: the tests of reads through mappings, again on 64 KiB pages" >&2 &&
    QEMU_PAGESIZE=65536 "$AARCH64_SYSROOT/usr/bin/python3.11-emulated" -m pytest -q \
      -p no:cacheprovider -rs --basetemp="$workdir/basetemp" \
      "${SIXTY_FOUR_KIB_PAGE_TESTS[@]/#/$ROOT/tests/}")
  status=$?
  rm -rf "$workdir"
  return $status
}

mkdir -p "$AARCH64_CACHE"
step "emulation: qemu-aarch64 through binfmt_misc" emulation
step "C++ core tests (cross-compiled, under qemu)" cxx_tests
step "C++ core tests on 64 KiB pages" cxx_tests_64k_pages
step "wheel: cp311-abi3 for aarch64, auditwheel, abi3audit" wheel
if [ -n "$WHEEL" ]; then
  step "the wheel under qemu with Debian's arm64 Python 3.11" smoke
  step "Python test requirements for arm64 (pytest, numpy)" test_requirements
  step "Python tests under qemu" python_tests
fi

if [ "${#failed[@]}" -gt 0 ]; then
  printf 'aarch64 FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "aarch64: all steps passed" >&2
