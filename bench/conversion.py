"""Converting integer sequences: a 1,048,576-item int64 ndarray against the same items as a
list, and against the way a numpy user gets a list today (ndarray.tolist() and then the
call), in one run.

Two calls:

  * rowids_for_seq_with_history(history, [], 1): the history is converted to 32-bit token
    ids and, with no tokens after it, nothing else is computed, so the call is the
    conversion and little more;
  * Store.fetch(rowids) on a small store of 8-byte rows (written to a temporary directory,
    removed afterwards): the 64-bit conversion followed by a real fetch of 8 MiB, what a
    caller holding row ids in an array sees.

Every figure is the median of interleaved rounds; the machine is shared and noisy, so only
the ratios of one run are worth comparing.

    python bench/conversion.py [--repeats N]
"""

import argparse
import os
import shutil
import sys
import tempfile

import numpy as np

import _tarnwell
from timing import interleaved

ITEMS = 1 << 20
PLE_QWEN_V1 = 1
SHARDS = 4
ROWS_PER_SHARD = 250_000
WIDTH = 8


def write_store(directory):
    """A store whose rows are their own row ids as 8-byte little-endian integers."""
    for shard in range(SHARDS):
        first = shard * ROWS_PER_SHARD
        rows = np.arange(first, first + ROWS_PER_SHARD, dtype="<u8")
        rows.tofile(os.path.join(directory, f"shard_{shard:03d}.bin"))
    return _tarnwell.Store(directory, SHARDS, ROWS_PER_SHARD, WIDTH)


def check_agreement(store, row_ids, tokens):
    """Every contender must give the same answer before any of them is timed."""
    expected = row_ids.astype("<u8").tobytes()
    for given in (row_ids, row_ids.tolist()):
        if store.fetch(given) != expected:
            sys.exit("Store.fetch of an ndarray or a list disagrees with the rows it wrote")
    history = _tarnwell.rowids_for_seq_with_history
    short = tokens[-1000:]
    if history(short, [7], PLE_QWEN_V1) != history(short.tolist(), [7], PLE_QWEN_V1):
        sys.exit("rowids_for_seq_with_history of an ndarray disagrees with the list")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=9)
    args = parser.parse_args()

    rng = np.random.default_rng(2025)
    tokens = rng.integers(0, 250_000, ITEMS, dtype=np.int64)
    token_list = tokens.tolist()
    row_ids = rng.integers(0, SHARDS * ROWS_PER_SHARD, ITEMS, dtype=np.int64)
    row_id_list = row_ids.tolist()

    directory = tempfile.mkdtemp(prefix="tarnwell-conversion-")
    try:
        store = write_store(directory)
        check_agreement(store, row_ids, tokens)
        history = _tarnwell.rowids_for_seq_with_history
        labels = [
            "history: list",
            "history: int64 ndarray",
            "history: int64 ndarray.tolist(), then the call",
            "fetch: list",
            "fetch: int64 ndarray",
            "fetch: int64 ndarray.tolist(), then the call",
        ]
        times = interleaved([
            lambda: history(token_list, [], PLE_QWEN_V1),
            lambda: history(tokens, [], PLE_QWEN_V1),
            lambda: history(tokens.tolist(), [], PLE_QWEN_V1),
            lambda: store.fetch(row_id_list),
            lambda: store.fetch(row_ids),
            lambda: store.fetch(row_ids.tolist()),
        ], args.repeats)
    finally:
        shutil.rmtree(directory)

    figures = dict(zip(labels, times))
    print(f"{ITEMS:,} items; median of {args.repeats} interleaved rounds")
    for label, seconds in figures.items():
        print(f"  {label:<50} {seconds * 1e3:8.2f} ms {seconds * 1e9 / ITEMS:7.2f} ns/item")
    print("ratios (how many times faster the int64 ndarray is):")
    for call in ("history", "fetch"):
        array_time = figures[f"{call}: int64 ndarray"]
        print(f"  {call}: vs the list             {figures[f'{call}: list'] / array_time:7.2f}x")
        tolist = figures[f"{call}: int64 ndarray.tolist(), then the call"]
        print(f"  {call}: vs .tolist() + the call {tolist / array_time:7.2f}x")


if __name__ == "__main__":
    main()
