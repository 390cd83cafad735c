"""Load and soak run: many Python threads mixing every call of _tarnwell on shared files,
every result checked against a plain Python reader, with fork and multiprocessing children
working during the load, and resident memory and open descriptors watched. The calls that
fill the caller's buffers write into buffers each thread keeps and reuses.

    python tests/soak.py                      # a minute, 16 threads
    python tests/soak.py --duration 600       # longer
    python tests/soak.py --calls 1000000      # also a flatness run of a million calls

Prints one JSON object with the figures and exits non-zero on any mismatch or growth.
"""

import argparse
import json
import multiprocessing
import multiprocessing.resource_tracker
import os
import random
import sys
import tempfile
import threading
import time

import numpy as np

import _tarnwell
from support import open_descriptor_count, worker_pool

SHARDS, ROWS_PER_SHARD, WIDTH, LAST_ROWS = 12, 3000, 200, 1234
SLOT_BYTES, RECORDS = 1000, 4000
PAGE = 4096
GUARD = b"\x5a" * 16  # put after each result in a reused buffer, which the call must keep
PLE_TABLES = 16


def row_bytes(row_id):
    return (row_id.to_bytes(8, "little") * (WIDTH // 8 + 1))[:WIDTH]


def make_files(directory):
    store_dir = os.path.join(directory, "store")
    os.makedirs(store_dir)
    for shard in range(SHARDS):
        rows = LAST_ROWS if shard == SHARDS - 1 else ROWS_PER_SHARD
        with open(os.path.join(store_dir, f"shard_{shard:03d}.bin"), "wb") as f:
            f.write(b"".join(row_bytes(shard * ROWS_PER_SHARD + r) for r in range(rows)))
    view_path = os.path.join(directory, "records.bin")
    rng = random.Random(7)
    with open(view_path, "wb") as f:
        f.write(rng.randbytes(SLOT_BYTES * RECORDS + 17))
    with open(os.path.join(directory, "records.manifest.json"), "w") as f:
        json.dump({"slot_bytes": SLOT_BYTES}, f)
    return store_dir, view_path


class Reference:
    """What a plain Python reader returns, for checking."""

    def __init__(self, view_path):
        with open(view_path, "rb") as f:
            self.view = f.read()

    @staticmethod
    def row(row_id):
        shard, row = divmod(row_id, ROWS_PER_SHARD)
        if shard == SHARDS - 1 and row >= LAST_ROWS:
            return bytes(WIDTH)  # past the end of the short last shard: zeros
        return row_bytes(row_id)

    def record(self, index):
        return self.view[index * SLOT_BYTES:(index + 1) * SLOT_BYTES]


class Buffers:
    """A thread's own output buffers, made once and reused by every call it makes, each
    with room for the largest result and the guard after it."""

    def __init__(self):
        self.rows = bytearray(6000 * WIDTH + len(GUARD))
        self.records = np.zeros((1200 + 1, SLOT_BYTES), np.uint8)
        self.ids = np.zeros(8 * 40 * PLE_TABLES + 2, np.uint64)

    @staticmethod
    def guarded(out, size):
        """Puts the guard right after the first `size` bytes of `out`; returns a check
        that it is still there."""
        view = memoryview(out).cast("B")
        view[size:size + len(GUARD)] = GUARD
        return lambda: view[size:size + len(GUARD)] == GUARD


def reference_rowids_ok(tokens, result):
    """Every row id of every slot lies inside its table; the shape is 16 per token."""
    if len(result) != len(tokens):
        return False
    return all(len(ids) == 16 and all(0 <= r < 320_001_446 for r in ids) for ids in result)


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.calls = 0
        self.bytes_checked = 0
        self.mismatches = []

    def add(self, calls, checked):
        with self.lock:
            self.calls += calls
            self.bytes_checked += checked

    def fail(self, what):
        with self.lock:
            self.mismatches.append(what)


def one_call(store, view, reference, rng, counters, buffers):
    total = SHARDS * ROWS_PER_SHARD
    kind = rng.randrange(7)
    if kind == 0:
        # 6,000 rows (1.2 MB) start on the pool, with the calling thread taking a share.
        ids = [rng.randrange(total) for _ in range(rng.choice((1, 3, 50, 700, 6000)))]
        got = store.fetch(ids)
        want = b"".join(reference.row(r) for r in ids)
        if got != want:
            counters.fail(f"fetch of {len(ids)} rows")
        counters.add(1, len(got))
    elif kind == 1:
        row_id = rng.randrange(total)
        got = store.fetch_one(row_id)
        if got != reference.row(row_id):
            counters.fail(f"fetch_one({row_id})")
        counters.add(1, len(got))
    elif kind == 2:
        indices = [rng.randrange(RECORDS) for _ in range(rng.choice((1, 3, 4, 40, 300, 1200)))]
        got = view.read_records(indices)
        if got != b"".join(reference.record(i) for i in indices):
            counters.fail(f"read_records of {len(indices)}")
        counters.add(1, len(got))
    elif kind == 3:
        tokens = [rng.choice((248044, rng.randrange(2**32), rng.randrange(1000)))
                  for _ in range(rng.randrange(1, 40))]
        got = _tarnwell.rowids_for_seq(tokens, 1)
        history = _tarnwell.rowids_for_seq_with_history(tokens[:2], tokens[2:], 1)
        if not reference_rowids_ok(tokens, got) or history != got[2:]:
            counters.fail("rowids")
        counters.add(2, 0)
    elif kind == 4:
        ids = np.array([rng.randrange(total) for _ in range(rng.choice((1, 3, 50, 700, 6000)))],
                       np.uint64)
        guard_kept = buffers.guarded(buffers.rows, len(ids) * WIDTH)
        written = store.fetch_into(ids, buffers.rows)
        want = b"".join(reference.row(r) for r in ids.tolist())
        if written != len(want) or buffers.rows[:written] != want or not guard_kept():
            counters.fail(f"fetch_into of {len(ids)} rows")
        counters.add(1, written)
    elif kind == 5:
        indices = [rng.randrange(RECORDS) for _ in range(rng.choice((1, 3, 4, 40, 300, 1200)))]
        guard_kept = buffers.guarded(buffers.records, len(indices) * SLOT_BYTES)
        written = view.read_records_into(indices, buffers.records)
        want = b"".join(reference.record(i) for i in indices)
        if (written != len(want) or buffers.records.reshape(-1)[:written].tobytes() != want
                or not guard_kept()):
            counters.fail(f"read_records_into of {len(indices)}")
        counters.add(1, written)
    else:
        # A batch of sequences, each with its own context, as a decoding step has them.
        length = rng.randrange(1, 40 if rng.random() < 0.2 else 4)
        tokens = np.array([[rng.choice((248044, rng.randrange(2**32), rng.randrange(1000)))
                            for _ in range(length)] for _ in range(rng.randrange(1, 9))],
                          np.uint32)
        history = rng.randrange(min(length, 2) + 1)
        want = [i for row in tokens.tolist()
                for of_token in _tarnwell.rowids_for_seq_with_history(row[:history],
                                                                      row[history:], 1)
                for i in of_token]
        guard_kept = buffers.guarded(buffers.ids, 8 * len(want))
        written = _tarnwell.rowids_into(tokens, 1, buffers.ids, history=history)
        if (written != len(want) or buffers.ids[:written].tolist() != want
                or not guard_kept()):
            counters.fail(f"rowids_into of {tokens.shape}, history {history}")
        counters.add(1, 8 * written)


def worker(store, view_path, reference, seed, deadline, call_budget, counters):
    """Makes checked calls until the deadline or the budget; returns how many. An exception
    is counted as a mismatch, so a thread that dies fails the run."""
    calls = 0
    try:
        view = _tarnwell.View(view_path)  # a View is bound to the thread that opens it
        rng = random.Random(seed)
        buffers = Buffers()
        while time.monotonic() < deadline and (call_budget is None or calls < call_budget):
            one_call(store, view, reference, rng, counters, buffers)
            calls += 1
    except BaseException as error:
        counters.fail(f"thread {seed} raised {error!r} after {calls} calls")
    return calls


def child_work(store_dir, view_path, seed):
    """Runs in a child process: a fresh store and view, a few checked calls."""
    store = _tarnwell.Store(store_dir, SHARDS, ROWS_PER_SHARD, WIDTH, 8)
    view = _tarnwell.View(view_path)
    reference = Reference(view_path)
    counters = Counters()
    rng = random.Random(seed)
    buffers = Buffers()
    for _ in range(50):
        one_call(store, view, reference, rng, counters, buffers)
    return len(counters.mismatches)


def fork_children(store_dir, view_path, rounds):
    """Forks raw children and multiprocessing children (fork and spawn) while threads load."""
    failures = 0
    for seed in range(rounds):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = 0 if child_work(store_dir, view_path, seed) == 0 else 1
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        failures += os.waitstatus_to_exitcode(status) != 0
    if rounds == 0:
        return failures
    for method in ("fork", "spawn"):
        context = multiprocessing.get_context(method)
        with worker_pool(context, 2) as pool:
            # A worker that dies loses its task and the pool would wait for ever: time out
            # and count the children as failed instead (and end the pool, whose joining
            # would wait for the lost task).
            pending = pool.starmap_async(
                child_work, [(store_dir, view_path, s) for s in range(4)], chunksize=1)
            try:
                results = pending.get(timeout=300)
            except multiprocessing.TimeoutError:
                results = [1] * 4
                pool.terminate()
        failures += sum(r != 0 for r in results)
    return failures


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run(duration, threads, calls, fork_rounds, check_memory=True):
    with tempfile.TemporaryDirectory() as directory:
        store_dir, view_path = make_files(directory)
        reference = Reference(view_path)
        store = _tarnwell.Store(store_dir, SHARDS, ROWS_PER_SHARD, WIDTH)
        counters = Counters()

        # Warm up the pool, the allocator and multiprocessing's resource tracker (which
        # keeps a pipe open for the life of the process) before the first measurement.
        worker(store, view_path, reference, 999, time.monotonic() + 1, 2000, counters)
        multiprocessing.resource_tracker.ensure_running()
        rss_before, fds_before = resident_bytes(), open_descriptor_count()

        deadline = time.monotonic() + duration
        thread_calls = [None] * threads  # each thread's calls, set when it finishes

        def load(seed):
            thread_calls[seed] = worker(store, view_path, reference, seed, deadline, None,
                                        counters)

        pool = [threading.Thread(target=load, args=(seed,)) for seed in range(threads)]
        started = time.monotonic()
        for thread in pool:
            thread.start()
        child_failures = fork_children(store_dir, view_path, fork_rounds)
        for thread in pool:
            thread.join()
        load_seconds = time.monotonic() - started
        load_calls = counters.calls

        flat = {}
        flat_ok = True
        if calls:
            # A long single-threaded run of small calls: memory and descriptors stay flat.
            view = _tarnwell.View(view_path)
            rng = random.Random(1)
            checkpoints = []
            for i in range(calls):
                row_id = rng.randrange(SHARDS * ROWS_PER_SHARD)
                if store.fetch_one(row_id) != reference.row(row_id):
                    counters.fail(f"fetch_one({row_id}) in the flatness run")
                if i % 4 == 0:
                    index = rng.randrange(RECORDS)
                    if view.read_record(index) != reference.record(index):
                        counters.fail(f"read_record({index}) in the flatness run")
                if i % (calls // 10 or 1) == 0:
                    checkpoints.append(resident_bytes())
            del view
            counters.add(calls, 0)
            # Flat: after the first tenth (allocator warm-up), resident memory grows by less
            # than 4 MiB over the rest of the run.
            growth = max(checkpoints[1:] or checkpoints) - checkpoints[min(1, len(checkpoints) - 1)]
            flat_ok = growth < 4 * 2**20 or not check_memory
            flat = {"flat_calls": calls,
                    "rss_checkpoints_mb": [round(c / 2**20, 1) for c in checkpoints]}

        rss_after, fds_after = resident_bytes(), open_descriptor_count()
        summary = {
            "threads": threads,
            "load_seconds": round(load_seconds, 1),
            "load_calls": load_calls,
            "load_calls_per_thread": thread_calls,
            "calls_checked": counters.calls,
            "bytes_verified": counters.bytes_checked,
            "mismatches": counters.mismatches[:10],
            "child_failures": child_failures,
            "rss_mb_before": round(rss_before / 2**20, 1),
            "rss_mb_after": round(rss_after / 2**20, 1),
            "fds_before": fds_before,
            "fds_after": fds_after,
            **flat,
        }
        every_thread_worked = all(c is not None and c > 0 for c in thread_calls)
        ok = (not counters.mismatches and child_failures == 0 and fds_after == fds_before
              and flat_ok and every_thread_worked)
        summary["ok"] = ok
        return summary


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=float, default=60.0, help="seconds of threaded load")
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--calls", type=int, default=0,
                        help="calls of the single-threaded flatness run (0: none)")
    parser.add_argument("--fork-rounds", type=int, default=4)
    parser.add_argument("--no-memory-check", action="store_true",
                        help="report resident memory without judging it (sanitizer builds "
                             "keep freed memory in quarantine)")
    args = parser.parse_args(argv)
    summary = run(args.duration, args.threads, args.calls, args.fork_rounds,
                  check_memory=not args.no_memory_check)
    print(json.dumps(summary, indent=2))
    return 0 if summary["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
