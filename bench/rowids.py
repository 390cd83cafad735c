"""Row ids for 1,048,576 random tokens with pad tokens mixed in, in one run:

- the core computation alone (the C++ benchmark rowids_bench, built into build/bench
  with cmake unless --no-build is given or it cannot be built),
- _tarnwell.rowids_for_seq called from Python on a list of ints,
- the same hashing written with numpy, alone and followed by .tolist() (the fastest way
  a numpy user gets the same lists),

then the ratios. The machine is shared and noisy: every figure is the best of a few
repetitions, and only the ratios of one run are worth comparing.

    python bench/rowids.py [--no-build] [--repeats N]
"""

import argparse
import gc
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import _tarnwell

ROOT = Path(__file__).resolve().parent.parent
BUILD_DIR = ROOT / "build" / "bench"
TOKENS = 1 << 20
PAD_TOKEN = 248_044
PAD_SHARE = 1 / 8
PLE_QWEN_V1 = 1

# The PLE_QWEN_V1 tables: the 16 smallest primes above 19,999,999, laid end to end.
TABLE_SIZES = np.array(
    [20_000_003, 20_000_023, 20_000_033, 20_000_047, 20_000_059, 20_000_063, 20_000_069,
     20_000_077, 20_000_081, 20_000_093, 20_000_107, 20_000_147, 20_000_153, 20_000_159,
     20_000_161, 20_000_171],
    dtype=np.uint64,
)
OFFSETS = np.concatenate([[0], np.cumsum(TABLE_SIZES)[:-1]]).astype(np.uint64)
MULTIPLIERS = [np.uint64(0x158EEB0ED789), np.uint64(0x124A0230FF35), np.uint64(0x752F6EB3BA7)]


def numpy_rowids(tokens):
    """rowids_for_seq in numpy: an (n, 16) uint32 array from a uint32 token array.

    Context one place back is the previous token (a pad token there is itself the pad
    that stands for no context); two places back it is pad unless the token one place
    back is not a pad. Products wrap modulo 2**64 in uint64 arithmetic.
    """
    current = tokens.astype(np.uint64)
    n = len(current)
    pad = np.uint64(PAD_TOKEN)
    back1 = np.empty(n, np.uint64)
    back1[:1] = pad
    back1[1:] = current[:-1]
    back2 = np.empty(n, np.uint64)
    back2[:2] = pad
    back2[2:] = current[:-2]
    back2[back1 == pad] = pad
    order2 = current * MULTIPLIERS[0]
    order2 ^= back1 * MULTIPLIERS[1]
    order3 = back2 * MULTIPLIERS[2]
    order3 ^= order2
    rows = np.empty((n, 16), np.uint64)
    np.remainder(order2[:, None], TABLE_SIZES[None, :8], out=rows[:, :8])
    np.remainder(order3[:, None], TABLE_SIZES[None, 8:], out=rows[:, 8:])
    rows += OFFSETS
    return rows.astype(np.uint32)


def random_tokens(rng):
    tokens = rng.integers(0, 250_000, TOKENS, dtype=np.uint32)
    tokens[rng.random(TOKENS) < PAD_SHARE] = PAD_TOKEN
    return tokens


def best_seconds(run, repeats):
    """The best wall time of `repeats` calls; each result is dropped outside the timing."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
        del result
    return best


def check_agreement(tokens):
    """The numpy hashing must give the module's lists, with and without history."""
    sample = tokens[:20_000]
    if numpy_rowids(sample).tolist() != _tarnwell.rowids_for_seq(sample.tolist(), PLE_QWEN_V1):
        sys.exit("numpy hashing disagrees with rowids_for_seq")
    whole = numpy_rowids(tokens[:40_000])
    start = 30_000
    continued = _tarnwell.rowids_for_seq_with_history(
        tokens[:start].tolist(), tokens[start:40_000].tolist(), PLE_QWEN_V1)
    if whole[start:].tolist() != continued:
        sys.exit("numpy hashing disagrees with rowids_for_seq_with_history")


def core_benchmark(build):
    """Runs rowids_bench; returns {label: best ns/token} or the reason there is none."""
    executable = BUILD_DIR / "rowids_bench"
    if build:
        if shutil.which("cmake") is None:
            if not executable.exists():
                return "cmake not found, and build/bench/rowids_bench was not built"
        else:
            configure = ["cmake", "-S", str(ROOT), "-B", str(BUILD_DIR),
                         "-DTARNWELL_BUILD_TESTS=ON", "-DCMAKE_BUILD_TYPE=Release"]
            if shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            for command in (configure,
                            ["cmake", "--build", str(BUILD_DIR), "--target", "rowids_bench"]):
                done = subprocess.run(command, capture_output=True, text=True)
                if done.returncode != 0:
                    return f"building rowids_bench failed:\n{done.stdout[-2000:]}{done.stderr[-2000:]}"
    if not executable.exists():
        return "build/bench/rowids_bench is not built (run without --no-build to build it)"
    output = subprocess.run([str(executable)], capture_output=True, text=True, check=True).stdout
    figures = {}
    for line in output.splitlines():
        match = re.match(r"(.+?): best ([0-9.]+) ns/token", line)
        if match:
            figures[match.group(1)] = float(match.group(2))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--no-build", action="store_true", help="do not build rowids_bench")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(2024)
    tokens = random_tokens(rng)
    token_list = tokens.tolist()
    check_agreement(tokens)
    print(f"{TOKENS:,} random tokens, {int((tokens == PAD_TOKEN).sum()):,} of them pad tokens; "
          f"numpy agrees with the module on a sample")

    core = core_benchmark(build=not args.no_build)
    module = best_seconds(lambda: _tarnwell.rowids_for_seq(token_list, PLE_QWEN_V1), args.repeats)
    numpy_hash = best_seconds(lambda: numpy_rowids(tokens), args.repeats)
    numpy_lists = best_seconds(lambda: numpy_rowids(tokens).tolist(), args.repeats)
    gc.disable()
    try:
        numpy_lists_no_gc = best_seconds(lambda: numpy_rowids(tokens).tolist(), args.repeats)
    finally:
        gc.enable()

    def line(label, seconds):
        print(f"  {label:<58} {seconds * 1e3:9.1f} ms {seconds * 1e9 / TOKENS:8.1f} ns/token")

    print("times (best of {}):".format(args.repeats))
    core_seconds = {}
    if isinstance(core, str):
        print(f"  core computation: not measured: {core}")
    else:
        for label, ns in core.items():
            core_seconds[label] = ns * TOKENS / 1e9
            line(f"core, C++ {label}", core_seconds[label])
    line("_tarnwell.rowids_for_seq(list, 1) -> lists", module)
    line("numpy hashing -> (n, 16) uint32 array", numpy_hash)
    line("numpy hashing + .tolist()", numpy_lists)
    line("numpy hashing + .tolist(), gc disabled", numpy_lists_no_gc)

    print("ratios (how many times faster _tarnwell is):")
    for label, seconds in core_seconds.items():
        print(f"  core ({label}) vs numpy hashing: {numpy_hash / seconds:6.1f}x"
              "   (target >= 10x)")
    print(f"  rowids_for_seq vs numpy hashing + .tolist(): {numpy_lists / module:6.2f}x"
          "   (target >= 1.5x)")
    print(f"  rowids_for_seq vs numpy hashing + .tolist() with gc disabled: "
          f"{numpy_lists_no_gc / module:6.2f}x")


if __name__ == "__main__":
    main()
