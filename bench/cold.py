"""Cold Store.fetch beside fio on the same shard files: how near the disk's limit it gets.

Every row of a cold call must come from the disk; the question is how close the module's
reads come to what fio gets from the same device and files.

Measures whichever _tarnwell is importable, on the store of bench/fetch.py (128 shard
files of about 35 MB, 4.5 GB in all; --quick: 0.5 GB), read as a store of width 128 and
of width 2,560 over the same files, and kept between runs with --data-dir. In one run:

1. fio 3.33 on the same 128 files (all of them in one job, read-only, evicted before each
   job, time-based: --fio-seconds after a second of ramp): 4 KiB random reads, O_DIRECT,
   io_uring, queue depth 32 and 128, one thread (IOPS); 2,560-byte random reads at row
   boundaries (bs and blockalign 2,560), O_DIRECT, io_uring, QD 128 (rows/s); and 4 KiB
   buffered psync reads from 32 threads, what a pool of blocking threads can get (a
   reference only: its threads also hit pages that another of them read earlier in the
   job, more often the smaller the store). All four run once at the start. The disk of a
   shared machine drifts by half or more within a minute, so the figure a case is judged
   by is measured around it: its yardstick jobs run right before and right after its
   rounds, and the better of the two counts (the disk's limit is what it did at best,
   so drift makes a target harder, never easier). Without fio, or when it refuses a job
   (io_uring disabled), the reason is printed and the run goes on without those ratios.
2. The module's cold fetch: before every timed call a fresh Store is opened, then the
   files are evicted (posix_fadvise DONTNEED; a page that a live mapping holds cannot be
   dropped, so the previous call's Store is gone by then and the new one has faulted
   nothing in), the residency checked with mincore, and the call timed. Every result is
   compared with the bytes an os.pread loop read while the files were wholly cached, by
   digest (BLAKE2b), so that no reference of 168 MB has to be kept per round. Each round
   draws new row ids from a seeded generator, distinct from every other round's of its
   case, so that no round finds what an earlier one read in a cache below the page cache.
   Cases, each the median of 5 rounds (--quick: 3), its rows/s over a fio figure:
     65,536 rows of 128 B    / fio's 4 KiB IOPS, the better of QD 32 and 128   target 0.9
     65,536 rows of 2,560 B  / fio's 2,560 B rows/s                             target 0.8
      4,096 rows of 2,560 B  / fio's 2,560 B rows/s                             target 0.7
      4,096 rows of 128 B    / fio's 4 KiB IOPS, the better of QD 32 and 128   no target
   Then 16-row fetches at widths 2,560 and 128, p50 and p99 over 200 rounds (--quick:
   40). Evicting and checking all 128 files costs about 50 ms a round, nearly all of it
   the mincore pass over 1.1 million pages, so a 16-row round evicts only the pages its
   rows lie in (widened to whole pages) and checks that none of those is cached.
3. The number of the process's threads before any fetch, after the hot figures, and right
   after the cold calls (the most seen after any one of them), so that a run shows
   whether cold reads add threads of their own.
4. Hot figures of the same requests (each case's first round of ids), with the store
   opened once and warmed and every file wholly cached: Store.fetch and Store.fetch_into
   into a buffer made once, in interleaved rounds, both checked against the reference
   first; median, and p50/p99 for 16 rows. Two builds' hot figures side by side show
   whether a change to cold reads cost hot speed.

The row ids are int64 numpy arrays throughout (the same array for fetch and fetch_into).
A quick store is under ten times the pages a 65,536-row request touches; the run says so
beside each verdict, and a quick run is a smoke run, not a measurement.

Usage: python bench/cold.py [--data-dir DIR] [--quick] [--fio-seconds S]
                            [--latency-rounds N]
"""

import hashlib
import os
import time
from dataclasses import dataclass, field

import numpy as np

import _tarnwell
import contest
import fio_runs
import options
import page_cache
import report
from data_files import FULL_SHARD_BYTES, QUICK_SHARD_BYTES, SHARDS, StoreFiles
from fetch import PreadLoop
from sweep import hot_rounds
from timing import percentile

FIO_4K = (fio_runs.Job("4 KiB, io_uring, O_DIRECT, QD 32", 4096, "io_uring", 32, 1, True),
          fio_runs.Job("4 KiB, io_uring, O_DIRECT, QD 128", 4096, "io_uring", 128, 1, True))
FIO_ROW = fio_runs.Job("2,560 B rows, io_uring, O_DIRECT, QD 128", 2560, "io_uring", 128, 1,
                       True)
FIO_PSYNC = fio_runs.Job("4 KiB, psync, buffered, 32 threads", 4096, "psync", 1, 32, False)
FIO_JOBS = FIO_4K + (FIO_ROW, FIO_PSYNC)
BEST_4K = "fio best 4 KiB IOPS"
ROW_2560 = "fio 2,560 B rows/s"
YARDSTICK_JOBS = {BEST_4K: FIO_4K, ROW_2560: (FIO_ROW,)}

LATENCY_ROWS = 16
LATENCY_WIDTHS = (2560, 128)
# A request that touches more than this share of the store's pages has many rows sharing
# a page or lying close together, which the disk serves faster than reads spread over the
# whole store: not a figure to judge the disk's limit by.
MOST_TOUCHED = 0.1


# Compared by identity: the fields hold arrays.
@dataclass(eq=False)
class Case:
    rows: int
    width: int
    yardstick: str = None   # BEST_4K or ROW_2560; None for the latency cases
    target: float = None
    rounds: list = field(default_factory=list)    # one int64 id array per round
    digests: list = field(default_factory=list)   # of each round's reference bytes
    cold: list = field(default_factory=list)      # seconds per round
    hot: dict = field(default_factory=dict)       # contender -> seconds per round
    fio: dict = field(default_factory=dict)       # "before"/"after" -> {Job: Outcome}

    @property
    def name(self):
        return f"{self.rows:,} x {self.width:,} B"


def big_cases():
    return [Case(65_536, 128, BEST_4K, 0.9), Case(65_536, 2560, ROW_2560, 0.8),
            Case(4096, 2560, ROW_2560, 0.7), Case(4096, 128, BEST_4K, None)]


def thread_count():
    return len(os.listdir("/proc/self/task"))


def digest(data):
    """A digest of `data` (bytes, or a C-contiguous array), to compare a result with the
    reference bytes without keeping those."""
    return hashlib.blake2b(data, digest_size=16).digest()


def open_store(files, width):
    return _tarnwell.Store(files.directory, SHARDS, files.rows_per_shard(width), width)


def row_ranges(files, width, ids):
    """(path, offset, width) of each row of `ids`."""
    rows_per_shard = files.rows_per_shard(width)
    return [(files.paths[r // rows_per_shard], (r % rows_per_shard) * width, width)
            for r in ids.tolist()]


def pages_touched(files, width, ids):
    """The distinct pages of the store that the rows of `ids` lie in."""
    rows_per_shard = files.rows_per_shard(width)
    shard_pages = -(-files.shard_bytes // page_cache.PAGE_BYTES)
    offsets = (ids // rows_per_shard) * shard_pages * page_cache.PAGE_BYTES + \
        (ids % rows_per_shard) * width
    first = offsets // page_cache.PAGE_BYTES
    last = (offsets + width - 1) // page_cache.PAGE_BYTES
    return len(np.unique(np.concatenate([first, last])))


# -- fio --------------------------------------------------------------------------------

def run_fio(files, jobs, seconds, when):
    """Each of `jobs` once over the store's files; {job: Outcome}."""
    outcomes = {}
    for job in jobs:
        outcome = fio_runs.run(job, files.paths, seconds)
        outcomes[job] = outcome
        if outcome.failure:
            print(f"  fio {when}, {job.label}: no figure: {outcome.failure}", flush=True)
        else:
            print(f"  fio {when}, {job.label}: {rows_per_second(outcome.reads_per_second, 1)} "
                  f"reads/s, completion p50 {report.duration(outcome.p50)}, p99 "
                  f"{report.duration(outcome.p99)}", flush=True)
    return outcomes


def best(outcomes):
    """The highest reads/s among `outcomes` ({job: Outcome}), or None if none ran."""
    figures = [o.reads_per_second for o in outcomes.values() if o.reads_per_second is not None]
    return max(figures) if figures else None


def yardstick(case, when):
    """The case's fio figure measured `when` ("before" or "after" its rounds), or None."""
    return best(case.fio[when]) if when in case.fio else None


# -- references and hot figures -----------------------------------------------------------

def draw_rounds(case, files, count, seed):
    """`count` arrays of `case.rows` row ids, no id in two of them."""
    total = SHARDS * files.rows_per_shard(case.width)
    rng = np.random.default_rng(seed)
    ids = rng.choice(total, size=count * case.rows, replace=False).astype(np.int64)
    case.rounds = list(ids.reshape(count, case.rows))


def make_references(case, files):
    """Fills in the digest of every round's rows as an os.pread loop reads them, and returns
    the first round's bytes; the files are wholly cached by then, so this costs a pread per
    row."""
    reader = PreadLoop(files.paths, files.rows_per_shard(case.width), case.width)
    try:
        first = reader.fetch(case.rounds[0].tolist())
        case.digests = [digest(first)] + [digest(reader.fetch(ids.tolist()))
                                          for ids in case.rounds[1:]]
        return first
    finally:
        reader.close()


def measure_hot(case, files, expected, quick):
    """Store.fetch and Store.fetch_into of the case's first request, store opened once,
    interleaved rounds; both checked against `expected` before the timing."""
    ids = case.rounds[0]
    store = open_store(files, case.width)
    out = np.empty((case.rows, case.width), dtype=np.uint8)
    out.fill(1)
    if store.fetch(ids) != expected:
        raise AssertionError(f"hot {case.name}: Store.fetch returned other bytes than the "
                             f"os.pread loop")
    contenders = {"fetch": (lambda: store.fetch(ids), None),
                  "fetch_into": (lambda: store.fetch_into(ids, out), out)}
    case.hot = contest.hot_into(contenders, expected, hot_rounds(case.rows, quick),
                                budget=3 if quick else 10)


# -- cold calls ---------------------------------------------------------------------------

class RowEviction:
    """Evicts the pages that a request's rows lie in and checks that none of them stayed
    cached; fails the run otherwise, since the figure would not be cold."""

    ATTEMPTS = contest.Eviction.ATTEMPTS

    def __init__(self):
        self.calls = 0
        self.pages = 0

    def __call__(self, ranges):
        for _ in range(self.ATTEMPTS):
            page_cache.evict_ranges(ranges)
            resident, pages = page_cache.resident_in_ranges(ranges)
            if resident == 0:
                break
        self.calls += 1
        self.pages += pages
        if resident:
            raise RuntimeError(f"eviction left {resident} of the {pages} pages of a request's "
                               f"rows cached: the cold figure would not be cold")


def cold_call(files, width, ids, evict):
    """One timed Store.fetch of `ids` from a fresh Store, right after `evict(ids)`; returns
    (seconds, rows, threads of the process right after the call)."""
    store = open_store(files, width)
    evict(ids)
    start = time.perf_counter()
    rows = store.fetch(ids)
    seconds = time.perf_counter() - start
    threads = thread_count()
    del store
    return seconds, rows, threads


def measure_cold(case, files, evict):
    """Times every round of `case`; returns the most threads seen after a call."""
    most_threads = 0
    for number, (ids, expected) in enumerate(zip(case.rounds, case.digests)):
        seconds, rows, threads = cold_call(files, case.width, ids, evict)
        if digest(rows) != expected:
            raise AssertionError(f"cold {case.name}, round {number}: Store.fetch returned "
                                 f"other bytes than the os.pread loop")
        del rows
        case.cold.append(seconds)
        most_threads = max(most_threads, threads)
    return most_threads


# -- the report ---------------------------------------------------------------------------

def rows_per_second(rows, seconds):
    rate = rows / seconds
    return f"{rate / 1e6:.2f} M" if rate >= 1e6 else f"{rate / 1e3:.1f} k"


def verdict(ratio, target):
    if ratio is None:
        return "no fio figure"
    if target is None:
        return "no target"
    return "met" if ratio >= target else "NOT met"


def judge(case, store_pages, files):
    """Prints the case's verdict line; returns its row of the closing table."""
    median = float(np.median(case.cold))
    around = [yardstick(case, when) for when in ("before", "after")]
    figures = [figure for figure in around if figure is not None]
    figure = max(figures) if figures else None
    ratio = None if figure is None else case.rows / median / figure
    touched = pages_touched(files, case.width, case.rounds[0])
    crowded = ("; store under ten times the pages touched"
               if touched > MOST_TOUCHED * store_pages else "")
    shown = ["—" if f is None else rows_per_second(f, 1) for f in around]
    shown_ratio = "—" if ratio is None else f"{ratio:.2f}x"
    shown_target = "—" if case.target is None else f"{case.target}x"
    print(f"  {case.name}: Store.fetch {rows_per_second(case.rows, median)} rows/s (median "
          f"{report.duration(median)} of {len(case.cold)}), {case.yardstick} {shown[0]} "
          f"before and {shown[1]} after, ratio {shown_ratio}, target {shown_target}: "
          f"{verdict(ratio, case.target)}{crowded} (touches {touched:,} pages, "
          f"{touched / store_pages:.1%} of the store)")
    return (case.name, rows_per_second(case.rows, median), len(case.cold), case.yardstick,
            shown[0], shown[1], shown_ratio, shown_target, verdict(ratio, case.target))


def hot_row(case):
    fetch, into = case.hot["fetch"], case.hot["fetch_into"]
    median_fetch, median_into = float(np.median(fetch)), float(np.median(into))
    return (case.name, report.duration(median_fetch), rows_per_second(case.rows, median_fetch),
            report.duration(median_into), rows_per_second(case.rows, median_into),
            report.duration(percentile(fetch, 0.99)), report.duration(percentile(into, 0.99)),
            len(fetch))


def fio_table(passes):
    """The table of every fio outcome; `passes` maps when it ran to {job: Outcome}."""
    rows = []
    for when, outcomes in passes.items():
        for job, outcome in outcomes.items():
            if outcome.failure:
                rows.append((job.label, when, "—", "—", "—", outcome.failure))
            else:
                rows.append((job.label, when, rows_per_second(outcome.reads_per_second, 1),
                             report.duration(outcome.p50), report.duration(outcome.p99), ""))
    return report.table(["job", "when", "reads/s", "p50", "p99", "failure"], rows)


# -- the run ------------------------------------------------------------------------------

def parse():
    parser = options.parser_with_data(__doc__.splitlines()[0],
                                      "0.5 GB store, fewer rounds, fio for 1 s a job")
    parser.add_argument("--fio-seconds", type=int,
                        help="seconds each fio job runs after its ramp (default 3, quick 1)")
    parser.add_argument("--latency-rounds", type=int,
                        help="rounds of the cold 16-row fetches (default 200, quick 40)")
    args = parser.parse_args()
    args.fio_seconds = args.fio_seconds or (1 if args.quick else 3)
    args.latency_rounds = args.latency_rounds or (40 if args.quick else 200)
    args.big_rounds = 3 if args.quick else 5
    return args


def hot_phase(files, cases, quick):
    """References of every round and the hot figures, with the whole store cached."""
    print(f"\nreferences and hot figures: the {files.total_bytes / 1e9:.2f} GB store loaded "
          f"into the page cache, the store opened once; median of the rounds", flush=True)
    page_cache.load(files.paths)
    for case in cases:
        measure_hot(case, files, make_references(case, files), quick)
        _, fetch, _, into, _, _, _, rounds = hot_row(case)
        print(f"  {case.name}: fetch {fetch}, fetch_into {into} ({rounds} rounds)", flush=True)


def cold_phase(files, cases, latency, args, with_fio):
    """Every cold round, each big case between runs of its fio yardstick when `with_fio`;
    returns the most threads seen right after a call."""
    print(f"\ncold: a fresh Store, its files evicted before every call; median of "
          f"{args.big_rounds} rounds", flush=True)
    whole = contest.Eviction(files.paths)
    most_threads = 0
    for case in cases:
        jobs = YARDSTICK_JOBS[case.yardstick]
        if with_fio:
            case.fio["before"] = run_fio(files, jobs, args.fio_seconds, f"before {case.name}")
        most_threads = max(most_threads, measure_cold(case, files, lambda ids: whole()))
        median = float(np.median(case.cold))
        print(f"  {case.name}: {rows_per_second(case.rows, median)} rows/s, median "
              f"{report.duration(median)}", flush=True)
        if with_fio:
            case.fio["after"] = run_fio(files, jobs, args.fio_seconds, f"after {case.name}")
    rows_evicted = RowEviction()
    for case in latency:
        def evict(ids, width=case.width):
            rows_evicted(row_ranges(files, width, ids))

        most_threads = max(most_threads, measure_cold(case, files, evict))
        print(f"  {case.name}: p50 {report.duration(percentile(case.cold, 0.5))}, p99 "
              f"{report.duration(percentile(case.cold, 0.99))} ({len(case.cold)} rounds)",
              flush=True)
    print(f"cold: at most {whole.most_resident:,} of {whole.pages:,} pages cached after each "
          f"of {whole.calls} evictions of the whole store; none of the {rows_evicted.pages:,} "
          f"pages of the {rows_evicted.calls} {LATENCY_ROWS}-row requests cached when they "
          f"were read", flush=True)
    return most_threads


def print_tables(cases, latency, passes, store_pages, files):
    print("\n## Verdicts: cold Store.fetch rows/s over fio's, measured right before and after "
          "(the better of the two)\n")
    verdicts = [judge(case, store_pages, files) for case in cases]
    print()
    print(report.table(["request", "Store.fetch rows/s", "rounds", "yardstick", "fio before",
                        "fio after", "ratio", "target", "verdict"], verdicts))
    print(f"\n## Cold {LATENCY_ROWS}-row Store.fetch, the pages of its rows evicted before "
          f"each\n")
    print(report.table(
        ["request", "p50", "p99", "rounds", "hot fetch p50", "hot fetch p99"],
        [(case.name, report.duration(percentile(case.cold, 0.5)),
          report.duration(percentile(case.cold, 0.99)), len(case.cold),
          report.duration(percentile(case.hot["fetch"], 0.5)),
          report.duration(percentile(case.hot["fetch"], 0.99))) for case in latency]))
    print("\n## Hot, the same requests (store opened once, files cached)\n")
    print(report.table(["request", "fetch median", "fetch rows/s", "fetch_into median",
                        "fetch_into rows/s", "fetch p99", "fetch_into p99", "rounds"],
                       [hot_row(case) for case in cases + latency]))
    if passes:
        print("\n## fio on the same files (reads/s; completion latency of one read)\n")
        print(fio_table(passes))


def main():
    args = parse()
    start = time.perf_counter()
    threads_at_start = thread_count()
    with options.data_directory(args.data_dir) as root:
        files = StoreFiles(root, QUICK_SHARD_BYTES if args.quick else FULL_SHARD_BYTES)
        files.ensure()
        print(__doc__.splitlines()[0])
        print("\n".join(report.environment(files.directory)), flush=True)
        fio_version = fio_runs.version()
        if fio_version is None:
            print("fio: not installed (scripts/setup.sh installs it): no fio figures and no "
                  "ratios", flush=True)
        else:
            print(f"fio: {fio_version}, {args.fio_seconds} s a job after 1 s of ramp; every "
                  f"job once:", flush=True)
            start_pass = run_fio(files, FIO_JOBS, args.fio_seconds, "at the start")

        cases = big_cases()
        latency = [Case(LATENCY_ROWS, width) for width in LATENCY_WIDTHS]
        for seed, case in enumerate(cases):
            draw_rounds(case, files, args.big_rounds, seed)
        for seed, case in enumerate(latency, start=len(cases)):
            draw_rounds(case, files, args.latency_rounds, seed)
        hot_phase(files, cases + latency, args.quick)
        threads_after_hot = thread_count()
        most_threads = cold_phase(files, cases, latency, args, fio_version is not None)
        threads_after_cold = thread_count()
        store_pages = page_cache.resident_pages(files.paths)[1]

    passes = {}
    if fio_version is not None:
        passes["at the start"] = start_pass
        for case in cases:
            for when, outcomes in case.fio.items():
                passes[f"{when} {case.name}"] = outcomes
    print_tables(cases, latency, passes, store_pages, files)
    print(f"\nthreads of the process: {threads_at_start} before any fetch, "
          f"{threads_after_hot} after the hot figures, {threads_after_cold} after the cold "
          f"calls (at most {most_threads} right after any one of them)")
    print(f"\ntotal {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
