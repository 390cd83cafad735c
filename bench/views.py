"""View.read_records and read_keys against what a Python user would write instead.

Measures whichever _tarnwell is importable, on a data file that can be kept (--data-dir)
so that two builds are measured on the same file one after the other. The view is one
file of about 4.5 GB (--quick: 0.5 GB), opened at each slot size (128 and 2,560 bytes)
through a hard link per size with its manifest. For requests of 1 to 1,048,576 uniformly
random record indices, timed in interleaved rounds with the ratios printed:

  * View.read_records(indices) on a list of indices, and from 4,096 records on the index
    array that numpy gets as well;
  * numpy: a memmap of the data file gathered with fancy indexing (mm[idx]) into a fresh
    array, with the indices already in an array prepared outside the timing (and, from
    4,096 records, starting from the list);
  * a plain os.pread loop over a descriptor, joined into one bytes object;
  * View.read_record against one os.pread call, per call over a loop of many calls.

Hot: from the page cache, with objects opened once and a warm-up call of each contender
that also checks that all return the same bytes; p50 and p99 as well as the median for
16 and 4,096 records. Cold: before every timed call the contender's objects are made
anew (a new View, a new memmap, a new descriptor), then the data file is evicted with
posix_fadvise(POSIX_FADV_DONTNEED), then the call is timed and its result checked. The
eviction works here: mincore(2) counts every page resident after loading the file and
none after the eviction, and a single 4 KiB pread at a random page goes from about 2 us to
tens of microseconds; the run shows both at its start and checks the residency again
before every cold call. A cold request touches under a tenth of the file's pages.

Then read_keys(path) against [int(line) for line in open(path)] on 10 million keys, with
the time to build the same list of ints from an array (array.tolist) as the floor that
both share.

Usage: python bench/views.py [--data-dir DIR] [--sizes 1,16,...] [--widths 128,2560]
                             [--cold-sizes ...] [--no-cold] [--quick]
"""

import array
import os
import tempfile
import time

import numpy as np

import _tarnwell
import options
import page_cache
import report
from data_files import FULL_VIEW_BYTES, QUICK_VIEW_BYTES, ViewFiles
from sweep import Sweep
from timing import interleaved

KEY_COUNT = 10_000_000


class MemmapGather:
    """A memmap of the data file, gathered by fancy indexing."""

    def __init__(self, path, records, slot_bytes):
        self.map = np.memmap(path, dtype=np.uint8, mode="r",
                             shape=(records * slot_bytes,)).reshape(-1, slot_bytes)

    def gather(self, indices):
        return self.map[indices]


class PreadLoop:
    """One descriptor and one os.pread per record."""

    def __init__(self, path, slot_bytes):
        self.slot_bytes = slot_bytes
        self.fd = os.open(path, os.O_RDONLY)

    def close(self):
        os.close(self.fd)

    def fetch(self, indices):
        fd, slot_bytes, pread = self.fd, self.slot_bytes, os.pread
        return b"".join([pread(fd, slot_bytes, i * slot_bytes) for i in indices])

    def fetch_one(self, i):
        return os.pread(self.fd, self.slot_bytes, i * self.slot_bytes)


class ViewSweep(Sweep):
    MODULE = "View.read_records"
    MODULE_ARRAY = "View.read_records, idx array"
    SINGLE = "read_record"
    NUMPY = "numpy mm[idx], idx array"
    NUMPY_LIST = "numpy mm[idx], idx list"
    DATA = "view"

    def __init__(self, files, width, args, summary, tails):
        self.files = files
        self.view_path = files.path(width)
        super().__init__(files.paths, files.view_bytes // width, width, args, summary, tails)

    def open_module(self):
        return _tarnwell.View(self.view_path)

    def open_numpy(self):
        return MemmapGather(self.view_path, self.total_rows, self.width)

    def open_pread(self):
        return PreadLoop(self.view_path, self.width)

    def fetch(self, view, indices):
        return view.read_records(indices)

    def fetch_one(self, view, index):
        return view.read_record(index)

    def file_offsets(self, id_array):
        return id_array * self.width

    def run(self):
        view = self.open_module()
        if (view.len(), view.slot_bytes()) != (self.total_rows, self.width):
            raise AssertionError(f"the view opened as {view.len()} records of "
                                 f"{view.slot_bytes()} bytes")
        del view
        print(f"\n== slot size {self.width}: {self.total_rows:,} records, "
              f"{self.files.total_bytes / 1e9:.2f} GB", flush=True)
        super().run()


def bench_keys(count, repeats):
    with tempfile.TemporaryDirectory(prefix="tarnwell-bench-keys-") as directory:
        path = os.path.join(directory, "keys.txt")
        keys = np.random.default_rng(2).integers(0, 2**32, count, dtype=np.uint64).tolist()
        with open(path, "w") as f:
            f.write("\n".join(map(str, keys)))
            f.write("\n")
        size = os.path.getsize(path)
        assert _tarnwell.read_keys(path) == keys
        with open(path) as f:
            assert [int(line) for line in f] == keys
        # Making the list of ints alone, from keys already in machine form: a floor for any
        # reader that returns a list, since both contenders pay it.
        key_array = array.array("Q", keys)
        del keys

        def python_loop():
            with open(path) as f:
                return [int(line) for line in f]

        t_native, t_python, t_list = interleaved(
            [lambda: _tarnwell.read_keys(path), python_loop, key_array.tolist], repeats)
    print(f"\n## read_keys: {count:,} keys ({size / 1e6:.0f} MB of text), median of {repeats}\n")
    print(report.table(
        ["contender", "time", "M keys/s", "ratio"],
        [("read_keys", report.duration(t_native), f"{count / t_native / 1e6:.2f}", "1.00x"),
         ("[int(line) for line in open(path)]", report.duration(t_python),
          f"{count / t_python / 1e6:.2f}", report.ratio(t_python, t_native)),
         ("floor: array.tolist() alone", report.duration(t_list),
          f"{count / t_list / 1e6:.2f}", report.ratio(t_list, t_native))]))


def main():
    args = options.parse(__doc__.splitlines()[0])
    start = time.perf_counter()
    with options.data_directory(args.data_dir) as root:
        files = ViewFiles(root, QUICK_VIEW_BYTES if args.quick else FULL_VIEW_BYTES)
        files.ensure()
        print(f"{ViewSweep.MODULE} vs numpy mm[idx] vs an os.pread loop, hot and cold; "
              f"read_keys vs a Python loop")
        print("\n".join(report.environment(files.directory)))
        if args.cold_sizes:
            print(page_cache.check_eviction(files.paths), flush=True)
        summary = report.Summary(ViewSweep.MODULE, ViewSweep.peers(), ViewSweep.MODULE_ARRAY)
        tails = []
        for width in args.widths:
            ViewSweep(files, width, args, summary, tails).run()

    print(report.summary_heading(ViewSweep.MODULE, ViewSweep.SINGLE))
    print(summary)
    if tails:
        print(report.tails(tails))
    bench_keys(KEY_COUNT // 10 if args.quick else KEY_COUNT, repeats=3 if args.quick else 5)
    print(f"\ntotal {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
