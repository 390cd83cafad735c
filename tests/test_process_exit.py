"""A program that ends while daemon threads are inside Store.fetch (the interpreter lock
released, pool jobs reading) or read_keys (the lock released while the file is read)
ends cleanly: the interpreter ends those threads when they ask for the lock back, and
that must neither abort the process nor print anything."""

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


# Daemon threads inside read_keys when the main thread returns: two read a key file large
# enough to be parsed on a helper thread, again and again, each read taking the interpreter
# lock back for every batch of keys; one waits on a pipe that its writer, still open, has
# stopped feeding.
DAEMON_KEY_READS_AT_EXIT = """
import fcntl, os, struct, sys, termios, threading, time
import _tarnwell
path = sys.argv[1]
expected = _tarnwell.read_keys(path)

def read_for_ever(read_once):
    while True:
        assert _tarnwell.read_keys(path) == expected
        read_once.set()

quiet_end, writer = os.pipe()
os.write(writer, b"1\\n")
threading.Thread(target=_tarnwell.read_keys, args=("/proc/self/fd/%d" % quiet_end,),
                 daemon=True).start()
threads_read = [threading.Event() for _ in range(2)]
for read_once in threads_read:
    threading.Thread(target=read_for_ever, args=(read_once,), daemon=True).start()
for read_once in threads_read:
    read_once.wait()
# The pipe reader has taken the one key there is and waits for more.
while struct.unpack("i", fcntl.ioctl(quiet_end, termios.FIONREAD, bytes(4)))[0] != 0:
    time.sleep(0.001)
"""


def test_daemon_threads_inside_read_keys_at_exit_end_cleanly(tmp_path):
    path = tmp_path / "keys.txt"
    path.write_text("".join(f"{k * 0x9E3779B97F4A7C15 % 2**64}\n" for k in range(300000)))
    for run in range(RUNS):
        result = subprocess.run([sys.executable, "-c", DAEMON_KEY_READS_AT_EXIT, str(path)],
                                capture_output=True, text=True, timeout=60)
        assert (result.returncode, result.stderr) == (0, ""), f"run {run}"
