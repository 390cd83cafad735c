"""The request sweep shared by the fetch and view benchmarks: at one width, every request
size timed hot and then cold against the module's peers, with the results recorded for the
closing tables.

A subclass names the contenders and says how to open them; the sweep decides what is
opened once (hot) and what is opened anew for every call (cold), warms, checks and times.
"""

import gc

import numpy as np

import contest
import page_cache
import report
from timing import interleaved_samples, percentile

# The list-to-array conversion is a noticeable part of a numpy gather from here on; so
# from here on numpy starting from the list is timed too, and the module given the same
# array as numpy, so that each input has a like-for-like pair.
LIST_VARIANT_FROM = 4096
# Request sizes whose hot p50 and p99 are reported beside the median.
TAIL_SIZES = (16, 4096)
# Calls per round when timing single-row calls one by one.
SINGLE_CALLS = 4000


def hot_rounds(n, quick):
    rounds = 3000 if n <= 16 else 1000 if n <= 4096 else 15 if n <= 65_536 else 3
    return max(3, rounds // 10) if quick else rounds


def cold_rounds(n, quick):
    rounds = 15 if n <= 16 else 9 if n <= 256 else 5 if n <= 4096 else 3 if n <= 65_536 else 1
    return min(rounds, 3) if quick else rounds


class Sweep:
    # Set by subclasses: the contenders' names in the tables.
    MODULE = ""         # the module's batched call, given the list of ids
    MODULE_ARRAY = ""   # the same call given numpy's array of ids
    SINGLE = ""         # the module's single-row call
    NUMPY = ""          # numpy with the ids in an array prepared outside the timing
    NUMPY_LIST = ""     # numpy starting from the list of ids
    PREAD = "os.pread loop"  # the same plain loop for both
    DATA = ""           # what the data files are, for the progress lines

    @classmethod
    def peers(cls):
        """The peers' names, in table order."""
        return (cls.NUMPY, cls.NUMPY_LIST, cls.PREAD)

    # -- what a subclass provides ---------------------------------------------------------

    def open_module(self):
        """A new module object (Store or View) over the data files."""
        raise NotImplementedError

    def open_numpy(self):
        """A new numpy reader: `.gather(id_array)` returns the rows as a fresh array."""
        raise NotImplementedError

    def open_pread(self):
        """A new os.pread reader: `.fetch(ids)`, `.fetch_one(id)`, `.close()`."""
        raise NotImplementedError

    def fetch(self, module, ids):
        raise NotImplementedError

    def fetch_one(self, module, row):
        raise NotImplementedError

    def file_offsets(self, id_array):
        """The byte offset of each row as if the data files were laid end to end, each
        starting on a page boundary."""
        raise NotImplementedError

    def after_hot(self, module, pread):
        """More hot measurements, given the objects opened for the hot sweep."""

    # -- the sweep ------------------------------------------------------------------------

    def __init__(self, paths, total_rows, width, args, summary, tails):
        self.paths = paths
        self.total_rows = total_rows
        self.width = width
        self.args = args
        self.summary = summary
        self.tails = tails
        self.rng = np.random.default_rng(width)

    def random_ids(self, n):
        return self.rng.integers(0, self.total_rows, n, dtype=np.int64)

    def run(self):
        self.hot()
        if self.args.cold_sizes:
            self.cold()

    def hot(self):
        page_cache.load(self.paths)
        resident, pages = page_cache.resident_pages(self.paths)
        print(f"hot: {resident / pages:.1%} of the {self.DATA}'s pages cached; median of the "
              f"rounds, ratio = peer time / {self.MODULE} time", flush=True)
        module, numpy_reader, pread = self.open_module(), self.open_numpy(), self.open_pread()
        try:
            for n in self.args.sizes:
                self.hot_size(n, module, numpy_reader, pread)
            self.hot_single(module, pread)
            self.after_hot(module, pread)
        finally:
            pread.close()
        resident, pages = page_cache.resident_pages(self.paths)
        print(f"hot: {resident / pages:.1%} of the {self.DATA}'s pages still cached at the end",
              flush=True)

    def hot_size(self, n, module, numpy_reader, pread):
        id_array = self.random_ids(n)
        ids = id_array.tolist()
        contenders = {self.MODULE: lambda: self.fetch(module, ids),
                      self.NUMPY: lambda: numpy_reader.gather(id_array)}
        if n >= LIST_VARIANT_FROM:
            contenders[self.MODULE_ARRAY] = lambda: self.fetch(module, id_array)
            contenders[self.NUMPY_LIST] = lambda: numpy_reader.gather(np.array(ids,
                                                                               dtype=np.int64))
        contenders[self.PREAD] = lambda: pread.fetch(ids)
        expected = pread.fetch(ids)
        samples = contest.hot(contenders, expected, hot_rounds(n, self.args.quick),
                              budget=10 if self.args.quick else 60)
        del expected
        gc.collect()
        self.record(f"{n:,}", "hot", samples)
        if n in TAIL_SIZES:
            for name, times in samples.items():
                self.tails.append((f"{n:,}", self.width, name, percentile(times, 0.5),
                                   percentile(times, 0.99), len(times)))

    def hot_single(self, module, pread):
        rows = self.random_ids(SINGLE_CALLS).tolist()
        for row in rows[:100]:
            if self.fetch_one(module, row) != pread.fetch_one(row):
                raise AssertionError(f"{self.SINGLE} returned other bytes than os.pread")

        def singles():
            for row in rows:
                self.fetch_one(module, row)

        def preads():
            for row in rows:
                pread.fetch_one(row)

        rounds = 3 if self.args.quick else 9
        t_single, t_pread = (float(np.median(t)) / SINGLE_CALLS
                             for t in interleaved_samples([singles, preads], rounds))
        self.record_single("hot", t_single, t_pread, f"; per call over {SINGLE_CALLS} calls")

    def cold(self):
        eviction = contest.Eviction(self.paths)
        print(f"cold: fresh objects and the {self.DATA}'s files evicted before every call; "
              f"median of the rounds", flush=True)
        for n in self.args.cold_sizes:
            self.cold_size(n, eviction)
        self.cold_single(eviction)
        print(f"cold: at most {eviction.most_resident:,} of {eviction.pages:,} pages cached "
              f"after each of {eviction.calls} evictions", flush=True)

    def cold_size(self, n, eviction):
        id_array = self.random_ids(n)
        ids = id_array.tolist()

        def open_module():
            module = self.open_module()
            return (lambda: self.fetch(module, ids)), (lambda: None)

        def open_numpy():
            reader = self.open_numpy()
            return (lambda: reader.gather(id_array)), (lambda: None)

        def open_pread():
            reader = self.open_pread()
            return (lambda: reader.fetch(ids)), reader.close

        page_cache.load(self.paths)
        reference = self.open_pread()
        expected = reference.fetch(ids)
        reference.close()
        samples = contest.cold({self.MODULE: open_module, self.NUMPY: open_numpy,
                                self.PREAD: open_pread},
                               expected, cold_rounds(n, self.args.quick), eviction)
        del expected
        touched = self.pages_touched(id_array)
        self.record(f"{n:,}", "cold", samples,
                    f"; touches {touched:,} pages, {touched / eviction.pages:.1%} of the "
                    f"{self.DATA}")

    def cold_single(self, eviction):
        row = int(self.random_ids(1)[0])

        def open_module():
            module = self.open_module()
            return (lambda: self.fetch_one(module, row)), (lambda: None)

        def open_pread():
            reader = self.open_pread()
            return (lambda: reader.fetch_one(row)), reader.close

        reference = self.open_pread()
        expected = reference.fetch_one(row)
        reference.close()
        rounds = 5 if self.args.quick else 15
        samples = contest.cold({self.SINGLE: open_module, self.PREAD: open_pread}, expected,
                               rounds, eviction)
        t_single, t_pread = (float(np.median(t)) for t in samples.values())
        self.record_single("cold", t_single, t_pread, "")

    def pages_touched(self, id_array):
        first = self.file_offsets(id_array) // page_cache.PAGE_BYTES
        last = (self.file_offsets(id_array) + self.width - 1) // page_cache.PAGE_BYTES
        return len(np.unique(np.concatenate([first, last])))

    # -- results --------------------------------------------------------------------------

    def record(self, request, cache, samples, note=""):
        medians = {name: float(np.median(times)) for name, times in samples.items()}
        module_time = medians.pop(self.MODULE)
        array_time = medians.pop(self.MODULE_ARRAY, None)
        self.summary.add(request, self.width, cache, module_time, medians, array_time)
        peers = ", ".join(f"{name} {report.duration(t)} ({report.ratio(t, module_time)})"
                          for name, t in medians.items())
        like_for_like = ""
        if array_time is not None:
            like_for_like = (f"; {self.MODULE_ARRAY} {report.duration(array_time)} "
                             f"({report.ratio(medians[self.NUMPY], array_time)} "
                             f"{self.NUMPY})")
        print(f"  {request:>9}: {self.MODULE} {report.duration(module_time)}; {peers}"
              f"{like_for_like}; {len(samples[self.MODULE])} rounds{note}", flush=True)

    def record_single(self, cache, t_single, t_pread, note):
        request = f"1 ({self.SINGLE})"
        self.summary.add(request, self.width, cache, t_single, {self.PREAD: t_pread})
        print(f"  {self.SINGLE:>9}: {self.SINGLE} {report.duration(t_single)}, one os.pread "
              f"{report.duration(t_pread)} ({report.ratio(t_pread, t_single)}){note}",
              flush=True)
