"""A small request's latency while another thread makes a huge one.

A 4,096-row Store.fetch and a 4,096-record View.read_records, each timed alone and then
while another Python thread fetches 1,048,576 rows in a loop (on the same store), hot.
Prints the p50 and p99 of each, and the ratio of the loaded p50 to the p50 alone: the pool
serves waiting calls in turn, so a small call should never wait for a large call's
backlog. The same is timed for a plain os.pread loop of 4,096 rows as a yardstick of what
the load costs any reader on this machine (two processors shared by three threads).

Usage: python bench/fairness.py [--data-dir DIR] [--quick] [--widths 128,2560]
"""

import os
import time

import numpy as np

import _tarnwell
import options
import page_cache
import report
from data_files import FULL_SHARD_BYTES, QUICK_SHARD_BYTES, SHARDS, StoreFiles
from load import BackgroundLoad
from timing import percentile

SMALL = 4096
LARGE = 1_048_576


def timed(call, rounds, budget):
    samples = []
    deadline = time.perf_counter() + budget
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
        if time.perf_counter() > deadline:
            break
    return samples


def summary(name, alone, loaded):
    a50, a99 = percentile(alone, 0.5), percentile(alone, 0.99)
    l50, l99 = percentile(loaded, 0.5), percentile(loaded, 0.99)
    return (f"  {name:<28} alone p50 {report.duration(a50)}, p99 {report.duration(a99)}; "
            f"loaded p50 {report.duration(l50)}, p99 {report.duration(l99)}; "
            f"loaded/alone p50 {l50 / a50:.2f}x, p99 {l99 / a99:.2f}x "
            f"({len(alone)} and {len(loaded)} calls)")


def run_width(files, width, args):
    rows_per_shard = files.rows_per_shard(width)
    total = SHARDS * rows_per_shard
    rng = np.random.default_rng(width)
    small = rng.integers(0, total, SMALL, dtype=np.uint64).tolist()
    large = rng.integers(0, total, LARGE, dtype=np.uint64).tolist()
    store = _tarnwell.Store(files.directory, SHARDS, rows_per_shard, width)
    # A view over shard 0 alone: its records are that shard's rows.
    view_path = os.path.join(files.directory, f"shard-view-{width}.bin")
    if not os.path.exists(view_path):
        os.link(files.paths[0], view_path)
    with open(os.path.join(files.directory, f"shard-view-{width}.manifest.json"), "w") as f:
        f.write('{"slot_bytes": %d}' % width)
    view = _tarnwell.View(view_path)
    records = rng.integers(0, rows_per_shard, SMALL, dtype=np.uint64).tolist()
    descriptors = [os.open(path, os.O_RDONLY) for path in files.paths]

    def pread_loop():
        return b"".join(os.pread(descriptors[r // rows_per_shard], width,
                                 (r % rows_per_shard) * width) for r in small)

    contenders = {
        f"Store.fetch {SMALL:,} rows": lambda: store.fetch(small),
        f"View.read_records {SMALL:,}": lambda: view.read_records(records),
        f"os.pread loop {SMALL:,} rows": pread_loop,
    }
    assert store.fetch(small) == pread_loop()
    rounds = 50 if args.quick else 400
    budget = 5 if args.quick else 30
    alone = {name: timed(call, rounds, budget) for name, call in contenders.items()}
    with BackgroundLoad(store.fetch, [large]) as load:
        loaded = {name: timed(call, rounds, budget) for name, call in contenders.items()}
    per_call = load.seconds / max(1, load.calls[0])
    print(f"== width {width}: load: {load.calls[0]} fetches of {LARGE:,} rows, "
          f"{report.duration(per_call)} each", flush=True)
    for name in contenders:
        print(summary(name, alone[name], loaded[name]), flush=True)
    for fd in descriptors:
        os.close(fd)
    resident, pages = page_cache.resident_pages(files.paths)
    print(f"  {resident / pages:.1%} of the store's pages cached at the end", flush=True)


def main():
    args = options.parse(__doc__.splitlines()[0])
    with options.data_directory(args.data_dir) as root:
        files = StoreFiles(root, QUICK_SHARD_BYTES if args.quick else FULL_SHARD_BYTES)
        files.ensure()
        print("\n".join(report.environment(files.directory)))
        page_cache.load(files.paths)
        for width in args.widths:
            run_width(files, width, args)


if __name__ == "__main__":
    main()
