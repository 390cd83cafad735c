"""Store.fetch and Store.fetch_one against what a Python user would write instead.

Measures whichever _tarnwell is importable, on data files that can be kept (--data-dir)
so that two builds are measured on the same files one after the other. The store is 128
shard files of about 35 MB (4.5 GB in all; --quick: 0.5 GB), read as a store of each
width (128 and 2,560 bytes) over the same files. For requests of 1 to 1,048,576 uniformly
random row ids, timed in interleaved rounds with the ratios printed:

  * Store.fetch(rowids) on a list of row ids, and from 4,096 rows on the ids array that
    numpy gets as well;
  * numpy: one memmap per shard, grouping the request by shard and gathering each group
    with fancy indexing into a fresh array, with the ids already in an array prepared
    outside the timing (and, from 4,096 rows, starting from the list);
  * a plain os.pread loop over descriptors, joined into one bytes object;
  * Store.fetch_one against one os.pread call, per call over a loop of many calls.

Hot: from the page cache, with objects opened once and a warm-up call of each contender
that also checks that all return the same bytes; p50 and p99 as well as the median for
16 and 4,096 rows. Cold: before every timed call the contender's objects are made anew
(a new Store, new memmaps, new descriptors), then the shard files are evicted with
posix_fadvise(POSIX_FADV_DONTNEED), then the call is timed and its result checked. The
eviction works here: mincore(2) counts every page resident after loading the files and
none after the eviction, and a single 4 KiB pread at a random page goes from about 2 us to
tens of microseconds; the run shows both at its start and checks the residency again
before every cold call. A cold request touches under a tenth of the store's pages.
Latency under load: p50 and p99 of a 16-row Store.fetch, and of a 16-row os.pread loop,
alone and while 4 other Python threads each fetch 65,536 rows in a loop.

Usage: python bench/fetch.py [--data-dir DIR] [--sizes 1,16,...] [--widths 128,2560]
                             [--cold-sizes ...] [--no-cold] [--quick]
"""

import itertools
import os
import time

import numpy as np

import _tarnwell
import options
import page_cache
import report
from data_files import FULL_SHARD_BYTES, QUICK_SHARD_BYTES, SHARDS, StoreFiles
from load import BackgroundLoad
from sweep import Sweep
from timing import interleaved_samples, percentile

LOAD_THREADS = 4
LOAD_ROWS = 65_536
PROBE_ROWS = 16


class NumpyGather:
    """One memmap per shard, the request grouped by shard and gathered by fancy indexing."""

    def __init__(self, paths, rows_per_shard, width):
        self.rows_per_shard = rows_per_shard
        self.width = width
        self.maps = [np.memmap(path, dtype=np.uint8, mode="r",
                               shape=(rows_per_shard * width,)).reshape(-1, width)
                     for path in paths]

    def gather(self, ids, out=None):
        """The rows of `ids` as an (n, width) array of uint8: a fresh one, or `out`."""
        shard = ids // self.rows_per_shard
        order = np.argsort(shard, kind="stable")
        counts = np.bincount(shard, minlength=len(self.maps))
        ends = np.cumsum(counts)
        result = np.empty((len(ids), self.width), dtype=np.uint8) if out is None else out
        for s in np.flatnonzero(counts):
            positions = order[ends[s] - counts[s]:ends[s]]
            result[positions] = self.maps[s][ids[positions] - s * self.rows_per_shard]
        return result


class PreadLoop:
    """A descriptor per shard and one os.pread per row."""

    def __init__(self, paths, rows_per_shard, width):
        self.rows_per_shard = rows_per_shard
        self.width = width
        self.fds = [os.open(path, os.O_RDONLY) for path in paths]

    def close(self):
        for fd in self.fds:
            os.close(fd)
        self.fds = []

    def fetch(self, ids):
        fds, rows_per_shard, width, pread = self.fds, self.rows_per_shard, self.width, os.pread
        return b"".join([pread(fds[r // rows_per_shard], width, (r % rows_per_shard) * width)
                         for r in ids])

    def fetch_one(self, r):
        return os.pread(self.fds[r // self.rows_per_shard], self.width,
                        (r % self.rows_per_shard) * self.width)


class StoreSweep(Sweep):
    MODULE = "Store.fetch"
    MODULE_ARRAY = "Store.fetch, ids array"
    SINGLE = "fetch_one"
    NUMPY = "numpy gather, ids array"
    NUMPY_LIST = "numpy gather, ids list"
    DATA = "store"

    def __init__(self, files, width, args, summary, tails, latencies):
        self.files = files
        self.rows_per_shard = files.rows_per_shard(width)
        self.latencies = latencies
        super().__init__(files.paths, SHARDS * self.rows_per_shard, width, args, summary, tails)

    def open_module(self):
        return _tarnwell.Store(self.files.directory, SHARDS, self.rows_per_shard, self.width)

    def open_numpy(self):
        return NumpyGather(self.paths, self.rows_per_shard, self.width)

    def open_pread(self):
        return PreadLoop(self.paths, self.rows_per_shard, self.width)

    def fetch(self, store, ids):
        return store.fetch(ids)

    def fetch_one(self, store, row):
        return store.fetch_one(row)

    def file_offsets(self, id_array):
        shard_pages = -(-self.files.shard_bytes // page_cache.PAGE_BYTES)
        return ((id_array // self.rows_per_shard) * shard_pages * page_cache.PAGE_BYTES
                + (id_array % self.rows_per_shard) * self.width)

    def run(self):
        print(f"\n== width {self.width}: {SHARDS} shards of {self.rows_per_shard:,} rows, "
              f"{self.total_rows:,} rows, {self.files.total_bytes / 1e9:.2f} GB", flush=True)
        super().run()

    def after_hot(self, store, pread_loop):
        """p50 and p99 of 16-row requests alone and under the load of other threads."""
        samples = 500 if self.args.quick else 4000
        # A request queued behind the load can take tens of milliseconds; the budget keeps
        # such a build's run finite, and the table shows how many samples it got.
        budget = 10 if self.args.quick else 75
        probes = [self.random_ids(PROBE_ROWS).tolist() for _ in range(samples)]
        for ids in probes[:50]:
            if store.fetch(ids) != pread_loop.fetch(ids):
                raise AssertionError("Store.fetch returned other bytes than the os.pread loop")

        def probe(fetch):
            requests = itertools.cycle(probes)
            return lambda: fetch(next(requests))

        def measure():
            return interleaved_samples([probe(store.fetch), probe(pread_loop.fetch)], samples,
                                       budget)

        alone = measure()
        load_requests = [self.random_ids(LOAD_ROWS).tolist() for _ in range(LOAD_THREADS)]
        with BackgroundLoad(store.fetch, load_requests) as load:
            loaded = measure()
        for name, quiet, busy in zip((self.MODULE, self.PREAD), alone, loaded):
            self.latencies.append((self.width, name, percentile(quiet, 0.5),
                                   percentile(quiet, 0.99), len(quiet), percentile(busy, 0.5),
                                   percentile(busy, 0.99), len(busy)))
        print(f"  {'load':>9}: {PROBE_ROWS}-row requests, {len(loaded[0])} each, while "
              f"{LOAD_THREADS} threads fetch {LOAD_ROWS:,} rows in a loop "
              f"({load.rows_per_second() / 1e6:.2f} M rows/s together): Store.fetch p99 "
              f"{report.duration(percentile(alone[0], 0.99))} alone, "
              f"{report.duration(percentile(loaded[0], 0.99))} loaded", flush=True)


def main():
    args = options.parse(__doc__.splitlines()[0])
    start = time.perf_counter()
    with options.data_directory(args.data_dir) as root:
        files = StoreFiles(root, QUICK_SHARD_BYTES if args.quick else FULL_SHARD_BYTES)
        files.ensure()
        print(f"{StoreSweep.MODULE} vs numpy memmap gathers vs an os.pread loop, hot and cold")
        print("\n".join(report.environment(files.directory)))
        if args.cold_sizes:
            print(page_cache.check_eviction(files.paths), flush=True)
        summary = report.Summary(StoreSweep.MODULE, StoreSweep.peers(), StoreSweep.MODULE_ARRAY)
        tails, latencies = [], []
        for width in args.widths:
            StoreSweep(files, width, args, summary, tails, latencies).run()

    print(report.summary_heading(StoreSweep.MODULE, StoreSweep.SINGLE))
    print(summary)
    if tails:
        print(report.tails(tails))
    if latencies:
        print(f"\n## {PROBE_ROWS}-row requests, hot, alone and while {LOAD_THREADS} threads "
              f"each fetch {LOAD_ROWS:,} rows in a loop\n")
        print(report.table(
            ["width", "contender", "alone p50", "alone p99", "samples", "loaded p50",
             "loaded p99", "samples", "loaded p99 / alone p99"],
            [(width, name, report.duration(a50), report.duration(a99), alone_count,
              report.duration(l50), report.duration(l99), loaded_count, report.ratio(l99, a99))
             for width, name, a50, a99, alone_count, l50, l99, loaded_count in latencies]))
    print(f"\ntotal {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
