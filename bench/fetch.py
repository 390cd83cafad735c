"""Store.fetch and Store.fetch_one against what a Python user would write instead.

Builds a sample store of 128 shards for each row width (128 and 2560 bytes, about 300 MB
each, written to a temporary directory that is removed afterwards; one width at a time,
so the disk holds at most one) and times, in one run and from the page cache:

  * Store.fetch(rowids) on a list of uniformly random row ids;
  * numpy: one memmap per shard, opened once outside the timing, grouping the request by
    shard and gathering each group with fancy indexing into a fresh array (timed once
    with the row ids already in an array, once starting from the list);
  * a plain os.pread loop over descriptors opened once, joined into one bytes object;

for requests of 65,536 and 1,048,576 rows, printing rows per second and the ratios; then
Store.fetch_one latency against a single os.pread call.

Usage: python bench/fetch.py [--quick]   (--quick: smaller store and requests)
"""

import argparse
import os
import random
import shutil
import tempfile

import numpy as np

import _tarnwell
from timing import interleaved

SHARDS = 128
STORE_BYTES = 300 * 1000 * 1000


def make_store(directory, rows_per_shard, width):
    generator = np.random.default_rng(width)
    for shard in range(SHARDS):
        data = generator.integers(0, 256, rows_per_shard * width, dtype=np.uint8)
        with open(os.path.join(directory, f"shard_{shard:03d}.bin"), "wb") as f:
            f.write(data.tobytes())


class NumpyGather:
    def __init__(self, directory, rows_per_shard, width):
        self.rows_per_shard = rows_per_shard
        self.width = width
        self.maps = [
            np.memmap(os.path.join(directory, f"shard_{s:03d}.bin"), dtype=np.uint8, mode="r")
            .reshape(-1, width)
            for s in range(SHARDS)
        ]

    def gather(self, ids):
        shard = ids // self.rows_per_shard
        order = np.argsort(shard, kind="stable")
        ends = np.cumsum(np.bincount(shard, minlength=SHARDS))
        result = np.empty((len(ids), self.width), dtype=np.uint8)
        begin = 0
        for s in range(SHARDS):
            end = int(ends[s])
            if end > begin:
                positions = order[begin:end]
                result[positions] = self.maps[s][ids[positions] - s * self.rows_per_shard]
            begin = end
        return result


class PreadLoop:
    def __init__(self, directory, rows_per_shard, width):
        self.rows_per_shard = rows_per_shard
        self.width = width
        self.fds = [os.open(os.path.join(directory, f"shard_{s:03d}.bin"), os.O_RDONLY)
                    for s in range(SHARDS)]

    def close(self):
        for fd in self.fds:
            os.close(fd)

    def fetch(self, ids):
        fds, rows_per_shard, width, pread = self.fds, self.rows_per_shard, self.width, os.pread
        return b"".join([pread(fds[r // rows_per_shard], width, (r % rows_per_shard) * width)
                         for r in ids])


def bench_width(width, store_bytes, sizes, repeats):
    rows_per_shard = store_bytes // (SHARDS * width)
    total_rows = SHARDS * rows_per_shard
    directory = tempfile.mkdtemp(prefix="tarnwell-bench-")
    try:
        make_store(directory, rows_per_shard, width)
        store = _tarnwell.Store(directory, SHARDS, rows_per_shard, width)
        numpy_gather = NumpyGather(directory, rows_per_shard, width)
        pread_loop = PreadLoop(directory, rows_per_shard, width)
        print(f"\nwidth {width}: {SHARDS} shards of {rows_per_shard} rows "
              f"({total_rows * width / 1e6:.0f} MB)")
        rng = random.Random(width)
        for n in sizes:
            ids = [rng.randrange(total_rows) for _ in range(n)]
            id_array = np.array(ids, dtype=np.uint64)
            # Warm every path once (page tables of the memmaps, the read pool) and check
            # that all three agree.
            expected = pread_loop.fetch(ids)
            assert store.fetch(ids) == expected
            assert numpy_gather.gather(id_array).tobytes() == expected
            del expected

            runs = repeats if n <= 100_000 else max(3, repeats // 2)
            t_store, t_numpy, t_numpy_list, t_pread = interleaved(
                [lambda: store.fetch(ids),
                 lambda: numpy_gather.gather(id_array),
                 lambda: numpy_gather.gather(np.array(ids, dtype=np.uint64)),
                 lambda: pread_loop.fetch(ids)],
                runs)
            print(f"  {n:>9,} rows: {'Store.fetch':<28} {n / t_store / 1e6:6.2f} M rows/s "
                  f"({t_store * 1e3:7.1f} ms)")
            for name, t in (("numpy gather, ids as array", t_numpy),
                            ("numpy gather, ids as list", t_numpy_list),
                            ("os.pread loop", t_pread)):
                print(f"  {'':>15} {name:<28} {n / t / 1e6:6.2f} M rows/s ({t * 1e3:7.1f} ms)"
                      f"  Store.fetch is {t / t_store:5.2f}x as fast")

        count = 4000
        ids = [rng.randrange(total_rows) for _ in range(count)]
        fds = pread_loop.fds

        def fetch_ones():
            for r in ids:
                store.fetch_one(r)

        def preads():
            for r in ids:
                os.pread(fds[r // rows_per_shard], width, (r % rows_per_shard) * width)

        t_one, t_pread_one = (t / count for t in interleaved([fetch_ones, preads], 7))
        print(f"  fetch_one {t_one * 1e6:6.1f} us per call, one os.pread "
              f"{t_pread_one * 1e6:6.1f} us (fetch_one takes {t_one / t_pread_one:4.1f}x as long)")
        pread_loop.close()
        del numpy_gather, store
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small store and requests")
    parser.add_argument("--widths", default="128,2560", help="comma-separated row widths")
    args = parser.parse_args()
    store_bytes = STORE_BYTES // 10 if args.quick else STORE_BYTES
    sizes = [4096, 65_536] if args.quick else [65_536, 1_048_576]
    print(f"Store.fetch vs numpy memmap gather vs os.pread loop; {os.cpu_count()} cores; "
          f"median of several runs each")
    for width in (int(w) for w in args.widths.split(",")):
        bench_width(width, store_bytes, sizes, repeats=7 if not args.quick else 3)


if __name__ == "__main__":
    main()
