#!/usr/bin/env bash
# Fuzzing on demand. Builds the libFuzzer targets of fuzz/ and a copy of the module with
# clang, coverage instrumentation, AddressSanitizer and UBSan, runs each target on its
# corpus for the given number of seconds, then fuzzes the arguments of every Python
# callable (tests/fuzz_arguments.py, atheris) against that module. Prints, per target, the
# executions, coverage (cov: edges, ft: features), the corpus size and the findings; an
# input that fails is kept in build/fuzz/findings/TARGET/ and its report in
# build/fuzz/logs/TARGET.log. With --merge the corpus in fuzz/corpus/TARGET/ is replaced by
# a minimal set (-merge=1 over the old corpus and the new inputs, then at most
# CORPUS_LIMIT inputs, default 60, chosen by the edges they add: fuzz/select_corpus.py).
#
#   scripts/fuzz.sh [--merge] [seconds-per-target] [target ...]
#
# Targets: keys manifest rowids fetch view arguments (all when none is named).
# Installs clang-14, its runtime libraries and atheris when they are missing.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

merge=0
if [ "${1:-}" = "--merge" ]; then merge=1; shift; fi
seconds="${1:-60}"
shift || true
case "$seconds" in ''|*[!0-9]*) echo "usage: $0 [--merge] [seconds-per-target] [target ...]" >&2; exit 2;; esac

native_targets=()
for source in "$ROOT"/fuzz/*_fuzzer.cc; do
  name="$(basename "$source" .cc)"
  native_targets+=("${name%_fuzzer}")
done
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then targets=("${native_targets[@]}" arguments); fi

# --- tools ---------------------------------------------------------------------------
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
if ! command -v clang++-14 >/dev/null ||
   [ ! -f "$(clang++-14 -print-file-name=libclang_rt.fuzzer_no_main-x86_64.a)" ]; then
  echo "fuzz: installing clang-14 and its runtime libraries" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-14 libclang-rt-14-dev >&2
fi
"$ROOT/scripts/setup.sh" || exit 1
"$PY311" -c 'import atheris' 2>/dev/null || pip_quiet "$PY311" atheris || exit 1

# --- build ---------------------------------------------------------------------------
BUILD="$ROOT/build/fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_BUILD_FUZZERS=ON \
  -DTARNWELL_SANITIZE=address,undefined -DTARNWELL_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$PY311" >/dev/null || exit 1
cmake --build "$BUILD" >/dev/null || { cmake --build "$BUILD"; exit 1; }

# The Python fuzzer needs libFuzzer and the AddressSanitizer runtime in one preloaded
# library, so that the module's coverage hooks reach the fuzzer.
RUNTIME="$BUILD/atheris-runtime/asan_with_fuzzer.so"
if [ ! -f "$RUNTIME" ]; then
  objects="$BUILD/atheris-runtime/objects"
  rm -rf "$objects"
  for archive in asan asan_cxx fuzzer_no_main; do
    mkdir -p "$objects/$archive"
    (cd "$objects/$archive" && ar x "$(clang++-14 -print-file-name=libclang_rt.$archive-x86_64.a)")
  done
  rm -f "$objects/asan/asan_preinit.cpp.o"  # .preinit_array is not allowed in a shared object
  clang++-14 -shared -o "$RUNTIME" "$objects"/*/*.o -ldl -lpthread -lrt -lm || exit 1
fi

# --- runs ----------------------------------------------------------------------------
mkdir -p "$BUILD/logs"
CORPUS_LIMIT="${CORPUS_LIMIT:-60}"
# The argument fuzzer as one command (libFuzzer re-runs its command to merge).
printf '#!/bin/sh\nTARNWELL_FUZZ_COMMAND="$0" exec "%s" "%s" "$@"\n' \
  "$PY311" "$ROOT/tests/fuzz_arguments.py" >"$BUILD/fuzz_arguments"
chmod +x "$BUILD/fuzz_arguments"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
summary=()
found=0

# Prints "execs cov ft corpus" from a libFuzzer log.
figures() {
  local log="$1" execs cov ft corpus
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  ft="$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  corpus="$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  echo "${execs:-?} ${cov:-?} ${ft:-?} ${corpus:-?}"
}

# run_target NAME COMMAND...: fuzzes for $seconds, then optionally merges.
run_target() {
  local name="$1"; shift
  local corpus="$ROOT/fuzz/corpus/$name" work="$BUILD/work/$name"
  local findings="$BUILD/findings/$name" log="$BUILD/logs/$name.log"
  # The work directory keeps every input found, across runs (it is not in the repo).
  mkdir -p "$work" "$findings" "$corpus"
  echo "=== $name: fuzzing for $seconds s" >&2
  "$@" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=4096 \
    -artifact_prefix="$findings/" "$work" "$corpus" >"$log" 2>&1
  local status=$?
  read -r execs cov ft corpus_size <<<"$(figures "$log")"
  local failed="none"
  if [ "$status" -ne 0 ]; then
    failed="$(ls "$findings" | wc -l) input(s) in $findings (exit $status)"
    found=1
    grep -v 'failed to allocate' "$log" | grep -E -A12 'check failed|ERROR|Traceback|runtime error' |
      head -40 >&2
  fi
  summary+=("$(printf '%-10s %10s execs  %5s s  cov %6s  ft %6s  corpus %5s  findings: %s' \
    "$name" "$execs" "$seconds" "$cov" "$ft" "$corpus_size" "$failed")")
  if [ "$merge" = 1 ] && [ "$status" -eq 0 ]; then
    # Edges only (-use_counters=0), then at most $CORPUS_LIMIT inputs, most new edges
    # first; inputs named regression-* always stay.
    local merged="$BUILD/merged/$name" control="$BUILD/merged/$name.control" kept
    rm -rf "$merged" "$control"
    mkdir -p "$merged"
    if "$@" -merge=1 -use_counters=0 -merge_control_file="$control" "$merged" "$corpus" \
         "$work" >"$BUILD/logs/$name.merge.log" 2>&1 &&
       kept="$("$PY311" "$ROOT/fuzz/select_corpus.py" "$control" "$corpus" "$CORPUS_LIMIT")"; then
      echo "=== $name: corpus: $kept" >&2
      summary+=("$(printf '%-10s corpus: %s' "$name" "$kept")")
    else
      echo "=== $name: merge failed, see $BUILD/logs/$name.merge.log" >&2
    fi
  fi
}

for target in "${targets[@]}"; do
  case "$target" in
    arguments)
      # PYTHONMALLOC=malloc: freed Python objects go back to the sanitizer's allocator,
      # which then sees any use after free. Some inputs ask for buffers beyond any
      # allocator on purpose (MemoryError is their outcome), hence allocator_may_return_null.
      run_target arguments env LD_PRELOAD="$RUNTIME" PYTHONMALLOC=malloc \
        ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 PYTHONPATH="$BUILD" \
        "$BUILD/fuzz_arguments" -max_len=1024
      ;;
    keys)  # long enough to cross the reader's 8 KiB buffer more than once
      run_target keys "$BUILD/keys_fuzzer" -max_len=16384
      ;;
    rowids)  # a few hashing blocks of 256 tokens; longer inputs only run slower
      run_target rowids "$BUILD/rowids_fuzzer" -max_len=1200
      ;;
    *)
      if [ ! -x "$BUILD/${target}_fuzzer" ]; then echo "fuzz: no target $target" >&2; exit 2; fi
      run_target "$target" "$BUILD/${target}_fuzzer"
      ;;
  esac
done

echo
printf '%s\n' "${summary[@]}"
exit "$found"
