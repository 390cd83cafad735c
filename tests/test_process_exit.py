"""A program that ends while daemon threads are inside Store.fetch, Store.fetch_into or
View.read_records_into (the interpreter lock released, pool jobs reading), rowids_into
(the lock released while it hashes) or read_keys (the lock released while the file is
read), or while a daemon thread's io_uring queue is full of reads from a slow disk, ends
cleanly: the interpreter ends those threads when they ask for the lock back, and that
must neither abort the process nor print anything."""

import os
import subprocess
import sys

import pytest

from support import why_no_read_queue, write_store
from test_interrupt import QUEUED_AT_SIGNAL, QUEUED_ROWS, QUEUED_STRIDE
from test_interrupt import ROWS_PER_SHARD as SLOW_ROWS_PER_SHARD
from test_interrupt import SHARDS as SLOW_SHARDS
from test_interrupt import WIDTH as QUEUED_WIDTH
from test_interrupt import slow_files, sparse_slow_file  # noqa: F401 (fixtures)
from test_io_errors import failing_fs  # noqa: F401 (fixture)

SHARDS, ROWS_PER_SHARD, WIDTH = 4, 1000, 16
TESTS = os.path.dirname(os.path.abspath(__file__))  # support.py, for the child

# Two daemon threads fetch 2,000,000 rows (32 MB) again and again, each fetch spending
# most of its time without the interpreter lock; the main thread returns as soon as both
# have finished one, so the program ends while fetches are in flight. Into buffers of
# their own, the threads leave those buffers held when they are ended. A view's records are
# its shard's rows; the row ids of 200 copies of one sequence are that sequence's, 200
# times over.
DAEMON_FETCHES_AT_EXIT = f"""
import array, os, sys, threading
import _tarnwell
sys.path.insert(0, sys.argv[2])
from support import row_bytes
store = _tarnwell.Store(sys.argv[1], {SHARDS}, {ROWS_PER_SHARD}, {WIDTH})
kind = sys.argv[3]
everything = list(range({SHARDS * ROWS_PER_SHARD}))
request = everything * 500
expected = b"".join(row_bytes(row, {WIDTH}) for row in everything) * 500
if kind == "read_records_into":
    request = list(range({ROWS_PER_SHARD})) * {SHARDS * 500}
    expected = b"".join(row_bytes(row, {WIDTH}) for row in range({ROWS_PER_SHARD})) * {SHARDS * 500}
sequence = [(k * 2654435761) % 2**32 for k in range(1000)]
rows = memoryview(array.array("I", sequence * 200)).cast("B").cast("I", [200, 1000])
if kind == "rowids_into":
    ids = _tarnwell.rowids_for_seq_with_history(sequence[:2], sequence[2:], 1)
    expected = array.array("Q", [i for of_token in ids for i in of_token]).tobytes() * 200

def reader():
    # A thread's call, made again and again, and the bytes it gives.
    if kind == "fetch":
        return lambda: store.fetch(request)
    out = bytearray(len(expected))
    if kind == "fetch_into":
        return lambda: out[:store.fetch_into(request, out)]
    if kind == "rowids_into":
        return lambda: out[:8 * _tarnwell.rowids_into(rows, 1, out, history=2)]
    view = _tarnwell.View(os.path.join(sys.argv[1], "shard_000.bin"))  # the thread's own
    return lambda: out[:view.read_records_into(request, out)]

def fetch_for_ever(fetched_once):
    read = reader()
    while True:
        if read() != expected:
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


@pytest.mark.parametrize("kind", ["fetch", "fetch_into", "read_records_into", "rowids_into"])
def test_daemon_threads_inside_fetch_at_exit_end_cleanly(tmp_path, kind):
    directory = write_store(tmp_path / "store", SHARDS, ROWS_PER_SHARD, WIDTH)
    with open(os.path.join(directory, "shard_000.manifest.json"), "w") as f:
        f.write(f'{{"slot_bytes": {WIDTH}}}')
    for run in range(RUNS):
        result = subprocess.run([sys.executable, "-c", DAEMON_FETCHES_AT_EXIT, directory, TESTS,
                                 kind], capture_output=True, text=True, timeout=120)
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


# A daemon thread reads rows of a slow file system (test_interrupt's: each read answered
# 40 ms late) again and again, through its io_uring queue; the main thread returns once
# that queue is full, or PAUSE seconds later. Rows far apart (sparse_slow_file) are each a
# read of its own, and the thread spends most of its time handing them to the kernel,
# which waits for the file system's request slots; rows side by side (slow_files) arrive
# by the file system's read-ahead, many at once, and the thread spends most of its time
# waiting for them, asking between waits whether to stop, where the interpreter ends it.
DAEMON_DISK_READS_AT_EXIT = f"""
import os, sys, threading, time
import _tarnwell
sys.path.insert(0, sys.argv[2])
from support import reads_in_flight
root, pause = sys.argv[1], float(sys.argv[3])
shards, rows_per_shard, stride = (int(a) for a in sys.argv[4:7])
ids = list(range(0, shards * rows_per_shard, stride))

def read_for_ever():
    store = _tarnwell.Store(root, shards, rows_per_shard, {QUEUED_WIDTH})
    out = bytearray(len(ids) * {QUEUED_WIDTH})
    while True:
        store.fetch_into(ids, out)

class SlowGoodbye:
    # Dropped from sys.modules as the interpreter ends, after it has begun to end the
    # threads that ask for the lock back: the reading thread, which asks between its waits
    # for the disk, is ended inside its read while this sleeps. (Names of modules may be
    # None by then: the sleep is its own.)
    def __del__(self, sleep=time.sleep):
        sleep(0.2)

sys.modules["_slow_goodbye"] = SlowGoodbye()
threading.Thread(target=read_for_ever, daemon=True).start()
deadline = time.monotonic() + 30
while (reads_in_flight() or 0) < {QUEUED_AT_SIGNAL}:
    if time.monotonic() > deadline:
        print("the queue never filled", file=sys.stderr, flush=True)
        os._exit(3)
    time.sleep(0.001)
time.sleep(pause)
"""

# (fixture, shards, rows per shard, stride)
LAYOUTS = {
    "rows apart": ("sparse_slow_file", 1, QUEUED_STRIDE * QUEUED_ROWS, QUEUED_STRIDE),
    "rows side by side": ("slow_files", SLOW_SHARDS, SLOW_ROWS_PER_SHARD, 1),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("pause", [0.0, 0.3, 1.0, 3.0])
def test_a_daemon_thread_with_a_full_queue_of_disk_reads_at_exit_ends_cleanly(
        request, layout, pause):
    if reason := why_no_read_queue():
        pytest.skip(reason)
    fixture, shards, rows_per_shard, stride = LAYOUTS[layout]
    root, _ = request.getfixturevalue(fixture)
    result = subprocess.run([sys.executable, "-c", DAEMON_DISK_READS_AT_EXIT, root, TESTS,
                             str(pause), str(shards), str(rows_per_shard), str(stride)],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
