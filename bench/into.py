"""Store.fetch_into, View.read_records_into and rowids_into, which write into memory the
caller owns, against what a Python user would write instead.

Measures whichever _tarnwell is importable, hot (every data file wholly in the page cache,
objects opened once), on data files that can be kept (--data-dir) between runs: the store
and view of bench/fetch.py and bench/views.py (4.5 GB each; --quick: 0.5 GB each), and a
store of 128 shards of 2,500,012 rows of 2,560 bytes (820 GB) made of sparse files.

Every contender writes into a buffer of its own, allocated and touched once before the
timing and reused by every call. Before timing, each buffer is filled with a poison byte,
the contender called once and its bytes compared with a reference made independently of
the module (numpy's gather into a fresh array or an os.pread loop for rows, the row-id
hashing of bench/rowids.py written with numpy for row ids), so every contender is checked
against every other. Then the contenders of a case are timed in interleaved
rounds (each round calls each once, in rotating order); the tables give the median, and
p50 and p99 where a single call's latency matters (4,096-row requests and the decoding
step), with each ratio (peer time / module time: above 1, the module is faster) beside its
target.

1. 65,536 random rows of 2,560 bytes:
   * fetch_into: Store.fetch_into(ids, buf), the ids an int64 numpy array;
   * numpy gather: one memmap per shard, the request grouped by shard (argsort of the
     shard numbers), then per shard out[positions] = map_s[local_ids] into the reused
     buffer; the ids already an int64 array (target: fetch_into at least 3x as fast);
   * fetch + copy: Store.fetch(ids) on the same array, then np.copyto(buf,
     np.frombuffer(rows)) (target 5x).
2. 4,096 and 1,048,576 random rows of 128 bytes: fetch_into against the numpy gather
   (target 3x each).
3. 4,096 and 65,536 random records of 2,560 bytes of a view: View.read_records_into(idx,
   buf) against np.take(mm, idx, axis=0, out=buf) over a memmap of the view file shaped
   (count, 2560), idx an int64 array (target 2x); also np.take(..., mode="clip"), which
   numpy does not buffer the output for, without a target.
4. Row ids of 262,144 random tokens (one eighth pad tokens): rowids_into(tokens, 1, out)
   from a uint32 array into a reused uint64 array, against rowids_for_seq(token_list, 1)
   on a list of ints, which returns lists (target 20x).
5. A decoding step over the 820 GB store: 32 sequences, each its last two tokens and one
   new token, a (32, 3) uint32 array; 16 row ids per new token, 512 rows of 2,560 bytes.
   new: rowids_into(step, 1, ids_buf, history=2) then store.fetch_into(ids_buf, rows_buf);
   old: per sequence rowids_for_seq_with_history(history_b, [token_b], 1) on lists made
   before the timing, the 32 results flattened into one list, store.fetch(flat), and
   np.copyto of its bytes into rows_buf (target: new's median at least 2x as fast; p99
   printed too). 16 fixed random steps are cycled, every one warmed up first so that their
   rows are hot (in the page cache); in a round new and old read steps half the cycle
   apart, so that neither finds the rows the other just read in the processor's caches.
   Then the parts alone, in rounds of their own, to show where the time goes: rowids_into,
   fetch_into, the 32 calls and the flattening, fetch, and the copy of fetched rows. The
   shard files are os.truncate'd to full size, so they occupy no disk blocks except where
   the rows of those 16 steps are written with random bytes (about 50 MB), which makes the
   check of the rows mean something; the disk's use before and after is printed. On a file
   system without sparse files the largest store that fits is used instead, and both
   contenders reduce the row ids modulo its rows.
6. Bandwidth: bytes written per second by fetch_into for the 65,536 x 2,560 and the
   1,048,576 x 128 requests, timed in the same rounds as two plain copies of as many
   bytes: np.copyto(dst, src) from a hot anonymous array, and np.copyto of contiguous
   runs of the memmapped shard files (the same page-cache pages the store reads) into
   dst. These yardsticks produce other bytes and are not checked against fetch_into.

Usage: python bench/into.py [--data-dir DIR] [--quick]
"""

import gc
import hashlib
import itertools
import json
import os
import shutil
import time

import numpy as np

import _tarnwell
import contest
import options
import page_cache
import report
from data_files import (FULL_SHARD_BYTES, FULL_VIEW_BYTES, QUICK_SHARD_BYTES,
                        QUICK_VIEW_BYTES, SHARDS, SPARE_BYTES, StoreFiles, ViewFiles)
from fetch import NumpyGather, PreadLoop
from rowids import PAD_SHARE, PAD_TOKEN, PLE_QWEN_V1, numpy_rowids
from timing import interleaved_samples, percentile

FETCH_INTO = "fetch_into"
NUMPY = "numpy gather"
FETCH_COPY = "fetch + copy"
READ_INTO = "read_records_into"
TAKE = "np.take"
TAKE_CLIP = "np.take clip"
ROWIDS_INTO = "rowids_into"
ROWIDS_FOR_SEQ = "rowids_for_seq"
NEW = "new: rowids_into + fetch_into"
OLD = "old: 32 x with_history + fetch + copy"
COPYTO = "np.copyto, anonymous"
CONTIGUOUS = "np.copyto, memmap runs"

ROWIDS_TOKENS = 262_144
# The decoding step's store: the grid that the row ids of PLE_QWEN_V1 fill.
DECODE_ROWS_PER_SHARD = 2_500_012
DECODE_WIDTH = 2560
DECODE_BATCH = 32
DECODE_HISTORY = 2
DECODE_STEPS = 16
DECODE_WARMUPS = 3
# A file this large whose blocks on disk stay under a hundredth of it is taken as sparse.
SPARSE_PROBE_BYTES = 64 << 20


def rounds(n, quick):
    count = 1000 if n <= 4096 else 30 if n <= 65_536 else 10
    return max(3, count // 10) if quick else count


def budget(quick):
    """Seconds after which no round of a case starts."""
    return 10 if quick else 60


def touched(shape, dtype=np.uint8):
    """A buffer allocated and written once, so that its pages exist before any timing."""
    buffer = np.empty(shape, dtype=dtype)
    buffer.fill(1)
    return buffer


def gigabytes(byte_count):
    return f"{byte_count / 1e9:.2f} GB"


class Results:
    """What the closing tables print: ratios with their targets, tails, and bandwidths."""

    def __init__(self):
        self.ratios = []  # (case, module, peer, module median, peer median, target)
        self.tails = []   # (case, contender, p50, p99, samples)
        self.rates = []   # (case, contender, bytes per call, median)

    def compare(self, case, samples, module, targets, tails=False):
        """Records and prints the medians of `samples` (name -> wall times) and the ratio of
        each peer in `targets` (peer -> the ratio aimed at, or None) to `module`."""
        medians = {name: float(np.median(times)) for name, times in samples.items()}
        t_module = medians[module]
        peers = []
        for peer, target in targets.items():
            self.ratios.append((case, module, peer, t_module, medians[peer], target))
            aim = "" if target is None else f", target {target}x"
            peers.append(f"{peer} {report.duration(medians[peer])} "
                         f"({report.ratio(medians[peer], t_module)}{aim})")
        print(f"  {case}: {module} {report.duration(t_module)}; {'; '.join(peers)}; "
              f"{len(samples[module])} rounds", flush=True)
        if tails:
            for name, times in samples.items():
                self.tails.append((case, name, percentile(times, 0.5), percentile(times, 0.99),
                                   len(times)))

    def print_tables(self):
        print("\n## Ratios (median per call; ratio = peer time / module time, above 1 the "
              "module is faster)\n")
        print(report.table(
            ["case", "module", "peer", "module time", "peer time", "ratio", "target", "met"],
            [(case, module, peer, report.duration(t_module), report.duration(t_peer),
              report.ratio(t_peer, t_module), "—" if target is None else f">= {target}x",
              "—" if target is None else ("yes" if t_peer >= target * t_module else "NO"))
             for case, module, peer, t_module, t_peer, target in self.ratios]))
        if self.tails:
            print("\n## Tails, hot\n")
            print(report.table(
                ["case", "contender", "p50", "p99", "samples"],
                [(case, name, report.duration(p50), report.duration(p99), count)
                 for case, name, p50, p99, count in self.tails]))
        if self.rates:
            print("\n## Bandwidth, hot (bytes written per second, median)\n")
            print(report.table(
                ["case", "contender", "bytes per call", "median", "GB/s"],
                [(case, name, f"{size:,}", report.duration(t), f"{size / t / 1e9:.2f}")
                 for case, name, size, t in self.rates]))


# -- 1, 2 and 6: the store ------------------------------------------------------------------

class ContiguousCopy:
    """Copies the first bytes of the store's files, laid end to end, into a buffer: a run of
    a whole shard file at a time from its memmap."""

    def __init__(self, numpy_reader, byte_count):
        self.runs = []
        start = 0
        for shard_map in numpy_reader.maps:
            if start == byte_count:
                break
            flat = shard_map.reshape(-1)
            length = min(flat.size, byte_count - start)
            self.runs.append((start, start + length, flat[:length]))
            start += length
        if start != byte_count:
            raise AssertionError(f"the store holds fewer than {byte_count:,} bytes")

    def __call__(self, out):
        flat = out.reshape(-1)
        for start, end, source in self.runs:
            np.copyto(flat[start:end], source)


def bench_store(files, args, results):
    page_cache.load(files.paths)
    resident, pages = page_cache.resident_pages(files.paths)
    print(f"\n== store: {SHARDS} shards, {gigabytes(files.total_bytes)}; {resident / pages:.1%} "
          f"of its pages cached", flush=True)
    for width, sizes in ((2560, (65_536,)), (128, (4096, 1_048_576))):
        rows_per_shard = files.rows_per_shard(width)
        store = _tarnwell.Store(files.directory, SHARDS, rows_per_shard, width)
        numpy_reader = NumpyGather(files.paths, rows_per_shard, width)
        rng = np.random.default_rng(width)
        print(f"width {width}: {rows_per_shard:,} rows per shard, "
              f"{SHARDS * rows_per_shard:,} rows", flush=True)
        for n in sizes:
            ids = rng.integers(0, SHARDS * rows_per_shard, n, dtype=np.int64)
            bench_store_request(store, numpy_reader, ids, width, args, results)
            gc.collect()
        del store, numpy_reader
        gc.collect()
    resident, pages = page_cache.resident_pages(files.paths)
    print(f"store: {resident / pages:.1%} of its pages still cached at the end", flush=True)


def bench_store_request(store, numpy_reader, ids, width, args, results):
    n = len(ids)
    case = f"{n:,} x {width}"
    expected = numpy_reader.gather(ids).tobytes()
    into_buffer, numpy_buffer = touched((n, width)), touched((n, width))
    returned = store.fetch_into(ids, into_buffer)
    if returned != n * width:
        raise AssertionError(f"fetch_into returned {returned}, not {n * width}")
    contenders = {FETCH_INTO: (lambda: store.fetch_into(ids, into_buffer), into_buffer),
                  NUMPY: (lambda: numpy_reader.gather(ids, out=numpy_buffer), numpy_buffer)}
    targets = {NUMPY: 3}
    if width == 2560:
        copy_buffer = touched((n, width))

        def fetch_and_copy():
            np.copyto(copy_buffer, np.frombuffer(store.fetch(ids), np.uint8).reshape(n, width))

        contenders[FETCH_COPY] = (fetch_and_copy, copy_buffer)
        targets[FETCH_COPY] = 5
    samples = contest.hot_into(contenders, expected, rounds(n, args.quick), budget(args.quick))
    del expected
    results.compare(case, samples, FETCH_INTO, targets, tails=n <= 4096)
    if n >= 65_536:
        bench_bandwidth(case, store, numpy_reader, ids, into_buffer, args, results)


def bench_bandwidth(case, store, numpy_reader, ids, into_buffer, args, results):
    """fetch_into's bytes per second beside plain copies of as many bytes, in one contest."""
    byte_count = into_buffer.nbytes
    source, copy_buffer, run_buffer = (touched(into_buffer.shape) for _ in range(3))
    source[:] = 7
    contiguous = ContiguousCopy(numpy_reader, byte_count)
    contenders = {FETCH_INTO: lambda: store.fetch_into(ids, into_buffer),
                  COPYTO: lambda: np.copyto(copy_buffer, source),
                  CONTIGUOUS: lambda: contiguous(run_buffer)}
    for call in contenders.values():
        call()
    samples = dict(zip(contenders, interleaved_samples(list(contenders.values()),
                                                       rounds(len(ids), args.quick),
                                                       budget(args.quick))))
    for name, times in samples.items():
        results.rates.append((case, name, byte_count, float(np.median(times))))
    rates = ", ".join(f"{name} {byte_count / float(np.median(times)) / 1e9:.2f} GB/s"
                      for name, times in samples.items())
    print(f"  {case} bandwidth: {rates}; {len(samples[FETCH_INTO])} rounds", flush=True)


# -- 3: the view ----------------------------------------------------------------------------

def bench_view(files, args, results):
    width = 2560
    page_cache.load(files.paths)
    resident, pages = page_cache.resident_pages(files.paths)
    path = files.path(width)
    view = _tarnwell.View(path)
    count = files.view_bytes // width
    if (view.len(), view.slot_bytes()) != (count, width):
        raise AssertionError(f"the view opened as {view.len()} records of "
                             f"{view.slot_bytes()} bytes")
    mapped = np.memmap(path, dtype=np.uint8, mode="r", shape=(count, width))
    print(f"\n== view: {count:,} records of {width} bytes, {gigabytes(files.total_bytes)}; "
          f"{resident / pages:.1%} of its pages cached", flush=True)
    rng = np.random.default_rng(3)
    for n in (4096, 65_536):
        indices = rng.integers(0, count, n, dtype=np.int64)
        expected = mapped[indices].tobytes()
        into_buffer, take_buffer, clip_buffer = (touched((n, width)) for _ in range(3))
        returned = view.read_records_into(indices, into_buffer)
        if returned != n * width:
            raise AssertionError(f"read_records_into returned {returned}, not {n * width}")
        contenders = {
            READ_INTO: (lambda: view.read_records_into(indices, into_buffer), into_buffer),
            TAKE: (lambda: np.take(mapped, indices, axis=0, out=take_buffer), take_buffer),
            TAKE_CLIP: (lambda: np.take(mapped, indices, axis=0, out=clip_buffer, mode="clip"),
                        clip_buffer)}
        samples = contest.hot_into(contenders, expected, rounds(n, args.quick),
                                   budget(args.quick))
        del expected
        results.compare(f"{n:,} records x {width}", samples, READ_INTO,
                        {TAKE: 2, TAKE_CLIP: None}, tails=n <= 4096)
        gc.collect()


# -- 4: row ids -----------------------------------------------------------------------------

def random_tokens(rng, shape):
    tokens = rng.integers(0, 250_000, shape, dtype=np.uint32)
    tokens[rng.random(shape) < PAD_SHARE] = PAD_TOKEN
    return tokens


def bench_rowids(args, results):
    n = ROWIDS_TOKENS
    tokens = random_tokens(np.random.default_rng(2024), n)
    token_list = tokens.tolist()
    out = touched(n * 16, np.uint64)
    expected = numpy_rowids(tokens).astype(np.uint64).tobytes()
    if np.array(_tarnwell.rowids_for_seq(token_list, PLE_QWEN_V1),
                dtype=np.uint64).tobytes() != expected:
        raise AssertionError("rowids_for_seq gave other row ids than the numpy hashing")
    returned = _tarnwell.rowids_into(tokens, PLE_QWEN_V1, out)
    if returned != n * 16:
        raise AssertionError(f"rowids_into returned {returned}, not {n * 16}")
    print(f"\n== row ids: {n:,} tokens, one sequence", flush=True)
    # rowids_for_seq's lists were checked above; hot_into checks rowids_into's array.
    contenders = {ROWIDS_INTO: (lambda: _tarnwell.rowids_into(tokens, PLE_QWEN_V1, out), out),
                  ROWIDS_FOR_SEQ: (lambda: _tarnwell.rowids_for_seq(token_list, PLE_QWEN_V1),
                                   None)}
    samples = contest.hot_into(contenders, expected, 3 if args.quick else 15, budget(args.quick))
    results.compare(f"{n:,} tokens", samples, ROWIDS_INTO, {ROWIDS_FOR_SEQ: 20})


# -- 5: a decoding step ---------------------------------------------------------------------

class SparseStore:
    """SHARDS shard files of `rows_per_shard` rows of DECODE_WIDTH bytes, truncated to full
    size (holes read as zeros), with random bytes written at given rows only."""

    def __init__(self, root, rows_per_shard):
        self.rows_per_shard = rows_per_shard
        self.shard_bytes = rows_per_shard * DECODE_WIDTH
        self.directory = os.path.join(root, f"sparse-{SHARDS}x{rows_per_shard}x{DECODE_WIDTH}")
        self.paths = [os.path.join(self.directory, f"shard_{s:03d}.bin") for s in range(SHARDS)]

    @property
    def total_rows(self):
        return SHARDS * self.rows_per_shard

    def allocated_bytes(self):
        return sum(os.stat(path).st_blocks * 512 for path in self.paths)

    def ensure(self, rows):
        """Makes the files, with random bytes at the rows of `rows` (sorted, unique), unless
        a complete set for the same rows is there already."""
        geometry = {"shards": SHARDS, "rows_per_shard": self.rows_per_shard,
                    "width": DECODE_WIDTH,
                    "rows": hashlib.sha256(rows.astype("<u8").tobytes()).hexdigest()}
        marker = os.path.join(self.directory, "geometry.json")
        try:
            with open(marker) as f:
                if (json.load(f) == geometry
                        and all(os.path.getsize(path) == self.shard_bytes
                                for path in self.paths)):
                    return
        except (OSError, ValueError):
            pass
        shutil.rmtree(self.directory, ignore_errors=True)
        os.makedirs(self.directory)
        print(f"writing the decoding step's store: {SHARDS} files of {self.shard_bytes:,} "
              f"bytes, {len(rows):,} rows of data, in {self.directory} ...", flush=True)
        data = np.random.default_rng(3000).integers(0, 256, (len(rows), DECODE_WIDTH),
                                                    dtype=np.uint8)
        fds = [os.open(path, os.O_RDWR | os.O_CREAT, 0o644) for path in self.paths]
        try:
            for fd in fds:
                os.truncate(fd, self.shard_bytes)
            for row, row_bytes in zip(rows.tolist(), data):
                os.pwrite(fds[row // self.rows_per_shard], row_bytes.tobytes(),
                          (row % self.rows_per_shard) * DECODE_WIDTH)
            for fd in fds:
                os.fsync(fd)
        finally:
            for fd in fds:
                os.close(fd)
        with open(marker, "w") as f:
            json.dump(geometry, f)
            f.flush()
            os.fsync(f.fileno())


def sparse_files_work(directory):
    """Whether a file truncated to SPARSE_PROBE_BYTES in `directory` takes almost no disk."""
    os.makedirs(directory, exist_ok=True)
    probe = os.path.join(directory, "sparse-probe.bin")
    try:
        with open(probe, "wb") as f:
            f.truncate(SPARSE_PROBE_BYTES)
        return os.stat(probe).st_blocks * 512 < SPARSE_PROBE_BYTES // 100
    finally:
        os.remove(probe)


def decode_store(root):
    """The store of the decoding step: the full grid when sparse files work, else the
    largest that fits on the disk."""
    full = SparseStore(root, DECODE_ROWS_PER_SHARD)
    if sparse_files_work(root):
        return full
    if os.path.exists(full.directory):
        shutil.rmtree(full.directory)
    free = shutil.disk_usage(root).free - SPARE_BYTES
    rows_per_shard = min(DECODE_ROWS_PER_SHARD, free // (SHARDS * DECODE_WIDTH))
    if rows_per_shard < 1:
        raise SystemExit(f"no room for the decoding step's store in {root}")
    print(f"sparse files do not work in {root}: the decoding step reads a store of "
          f"{rows_per_shard:,} rows per shard ({gigabytes(SHARDS * rows_per_shard * DECODE_WIDTH)}"
          f") instead, its row ids reduced modulo {SHARDS * rows_per_shard:,}", flush=True)
    return SparseStore(root, rows_per_shard)


def old_row_ids(pairs, modulus):
    """The step's row ids as today's calls give them: one call per sequence, flattened."""
    flat = []
    for history, token in pairs:
        for ids in _tarnwell.rowids_for_seq_with_history(history, token, PLE_QWEN_V1):
            flat += ids
    if modulus is not None:
        flat = [row % modulus for row in flat]
    return flat


def bench_decode(root, args, results):
    used_before = shutil.disk_usage(root).used
    files = decode_store(root)
    modulus = None if files.rows_per_shard == DECODE_ROWS_PER_SHARD else files.total_rows
    rng = np.random.default_rng(5)
    steps = [random_tokens(rng, (DECODE_BATCH, DECODE_HISTORY + 1))
             for _ in range(DECODE_STEPS)]
    # Per step, the lists the old calls take, made outside the timing.
    step_pairs = [[(row[:DECODE_HISTORY], row[DECODE_HISTORY:]) for row in step.tolist()]
                  for step in steps]
    step_ids = [old_row_ids(pairs, modulus) for pairs in step_pairs]
    files.ensure(np.unique(np.array(step_ids, dtype=np.uint64)))
    used_after_making = shutil.disk_usage(root).used
    apparent = SHARDS * files.shard_bytes
    print(f"\n== decoding step: {DECODE_BATCH} sequences x ({DECODE_HISTORY} + 1) tokens, "
          f"{DECODE_BATCH * 16} rows of {DECODE_WIDTH} bytes, from {SHARDS} shards of "
          f"{files.rows_per_shard:,} rows ({gigabytes(apparent)} apparent, "
          f"{files.allocated_bytes() / 1e6:.1f} MB allocated on disk); {DECODE_STEPS} steps "
          f"cycled", flush=True)

    store = _tarnwell.Store(files.directory, SHARDS, files.rows_per_shard, DECODE_WIDTH)
    reference = PreadLoop(files.paths, files.rows_per_shard, DECODE_WIDTH)
    try:
        expected_rows = [reference.fetch(ids) for ids in step_ids]
    finally:
        reference.close()
    if all(rows.count(0) == len(rows) for rows in expected_rows):
        raise AssertionError("the decoding step's rows are all zeros: the check would be void")
    rows_shape = (DECODE_BATCH * 16, DECODE_WIDTH)
    ids_buffer = touched(DECODE_BATCH * 16, np.uint64)
    new_rows, old_rows = touched(rows_shape), touched(rows_shape)

    def new(k):
        _tarnwell.rowids_into(steps[k], PLE_QWEN_V1, ids_buffer, history=DECODE_HISTORY)
        if modulus is not None:
            np.remainder(ids_buffer, modulus, out=ids_buffer)
        return store.fetch_into(ids_buffer, new_rows)

    def old(k):
        flat = old_row_ids(step_pairs[k], modulus)
        np.copyto(old_rows, np.frombuffer(store.fetch(flat), np.uint8).reshape(rows_shape))

    for k in range(DECODE_STEPS):
        for buffer in (ids_buffer, new_rows, old_rows):
            buffer.reshape(-1).view(np.uint8).fill(contest.POISON)
        if new(k) != new_rows.nbytes:
            raise AssertionError("fetch_into returned another count than the rows' bytes")
        old(k)
        if ids_buffer.tolist() != step_ids[k]:
            raise AssertionError(f"step {k}: rowids_into gave other row ids than "
                                 f"rowids_for_seq_with_history")
        for name, rows in ((NEW, new_rows), (OLD, old_rows)):
            if not contest.same_bytes(rows.reshape(-1), expected_rows[k]):
                raise AssertionError(f"step {k}: {name} wrote other rows than an os.pread loop")
    for _ in range(DECODE_WARMUPS):
        for k in range(DECODE_STEPS):
            new(k)
            old(k)
    page_cache_note = page_cache.resident_pages(files.paths)[0]

    # The two read different steps in a round, half the cycle apart: the second of a round
    # would otherwise find the rows the first just read in the processor's caches.
    def cycled(step, first):
        order = itertools.cycle(list(range(first, DECODE_STEPS)) + list(range(first)))
        return lambda: step(next(order))

    step_rounds = 300 if args.quick else 3000
    samples = dict(zip((NEW, OLD), interleaved_samples(
        [cycled(new, 0), cycled(old, DECODE_STEPS // 2)], step_rounds, budget(args.quick))))
    results.compare("decoding step", samples, NEW, {OLD: 2}, tails=True)
    p99_new, p99_old = (percentile(samples[name], 0.99) for name in (NEW, OLD))
    print(f"  decoding step p99: new {report.duration(p99_new)}, old "
          f"{report.duration(p99_old)} ({report.ratio(p99_old, p99_new)}); "
          f"{page_cache_note:,} pages of the store cached", flush=True)

    # Where the time goes: each part alone, in rounds of their own, the two that read rows
    # again half the cycle apart.
    id_arrays = [np.array(ids, dtype=np.uint64) for ids in step_ids]
    part_ids, part_rows, copied_rows = (touched(DECODE_BATCH * 16, np.uint64),
                                        touched(rows_shape), touched(rows_shape))
    parts = {
        "rowids_into alone": (lambda k: _tarnwell.rowids_into(
            steps[k], PLE_QWEN_V1, part_ids, history=DECODE_HISTORY), 0),
        "fetch_into alone": (lambda k: store.fetch_into(id_arrays[k], part_rows), 0),
        "32 x with_history + flatten alone": (lambda k: old_row_ids(step_pairs[k], modulus),
                                              0),
        "fetch (list) alone": (lambda k: store.fetch(step_ids[k]), DECODE_STEPS // 2),
        "np.copyto of fetched rows alone": (lambda k: np.copyto(
            copied_rows, np.frombuffer(expected_rows[k], np.uint8).reshape(rows_shape)), 0)}
    part_samples = interleaved_samples([cycled(part, first) for part, first in parts.values()],
                                       step_rounds, budget(args.quick))
    for name, times in zip(parts, part_samples):
        results.tails.append(("decoding step, parts", name, percentile(times, 0.5),
                              percentile(times, 0.99), len(times)))
    print("  parts: " + "; ".join(f"{name} {report.duration(percentile(times, 0.5))}"
                                  for name, times in zip(parts, part_samples)), flush=True)
    used_after = shutil.disk_usage(root).used
    print(f"  disk in use on {root}'s file system: {gigabytes(used_before)} before, "
          f"{gigabytes(used_after_making)} after making the store, {gigabytes(used_after)} "
          f"after the step's runs; the shard files allocate "
          f"{files.allocated_bytes() / 1e6:.1f} MB", flush=True)


def main():
    parser = options.parser_with_data(__doc__.splitlines()[0],
                                      "smaller store and view files (0.5 GB each), fewer "
                                      "rounds")
    args = parser.parse_args()
    start = time.perf_counter()
    results = Results()
    with options.data_directory(args.data_dir) as root:
        store_files = StoreFiles(root, QUICK_SHARD_BYTES if args.quick else FULL_SHARD_BYTES)
        view_files = ViewFiles(root, QUICK_VIEW_BYTES if args.quick else FULL_VIEW_BYTES)
        store_files.ensure()
        view_files.ensure()
        print("fetch_into, read_records_into and rowids_into vs numpy and the calls that "
              "return new objects; hot, reused buffers")
        print("\n".join(report.environment(store_files.directory)))
        bench_store(store_files, args, results)
        bench_view(view_files, args, results)
        bench_rowids(args, results)
        bench_decode(root, args, results)
    results.print_tables()
    print(f"\ntotal {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
