"""A program that ends while daemon threads are inside Store.fetch (the interpreter lock
released, pool jobs reading) ends cleanly: the interpreter ends those threads when they
ask for the lock back, and that must neither abort the process nor print anything."""

import os
import subprocess
import sys

from support import write_store

SHARDS, ROWS_PER_SHARD, WIDTH = 4, 1000, 16
TESTS = os.path.dirname(os.path.abspath(__file__))  # support.py, for the child

# Two daemon threads fetch 2,000,000 rows (32 MB) again and again, each fetch spending
# most of its time without the interpreter lock; the main thread returns as soon as both
# have finished one, so the program ends while fetches are in flight.
DAEMON_FETCHES_AT_EXIT = f"""
import os, sys, threading
import _tarnwell
sys.path.insert(0, sys.argv[2])
from support import row_bytes
store = _tarnwell.Store(sys.argv[1], {SHARDS}, {ROWS_PER_SHARD}, {WIDTH})
everything = list(range({SHARDS * ROWS_PER_SHARD}))
request = everything * 500
expected = b"".join(row_bytes(row, {WIDTH}) for row in everything) * 500

def fetch_for_ever(fetched_once):
    while True:
        if store.fetch(request) != expected:
            # At once: the main thread would wait for this thread's first fetch for ever.
            print("a fetch read wrong bytes", file=sys.stderr, flush=True)
            os._exit(3)
        fetched_once.set()

threads_fetched = [threading.Event() for _ in range(2)]
for fetched_once in threads_fetched:
    threading.Thread(target=fetch_for_ever, args=(fetched_once,), daemon=True).start()
for fetched_once in threads_fetched:
    fetched_once.wait()
"""

RUNS = 12


def test_daemon_threads_inside_fetch_at_exit_end_cleanly(tmp_path):
    directory = write_store(tmp_path / "store", SHARDS, ROWS_PER_SHARD, WIDTH)
    for run in range(RUNS):
        result = subprocess.run([sys.executable, "-c", DAEMON_FETCHES_AT_EXIT, directory, TESTS],
                                capture_output=True, text=True, timeout=120)
        assert (result.returncode, result.stderr) == (0, ""), f"run {run}"
