"""Signals sent to the process belong to the main thread: the module's own threads block
them, so fetches running on them are never interrupted, the program's handlers run as
usual, and a signal the main thread blocks stays pending instead of being taken by one of
the module's threads. Run in a child process, whose only threads are its own."""

import os
import subprocess
import sys

from support import write_store

SHARDS, ROWS_PER_SHARD, WIDTH = 4, 1000, 16
TESTS = os.path.dirname(os.path.abspath(__file__))  # support.py, for the child

CHILD = f"""
import os, signal, sys, threading
import _tarnwell
sys.path.insert(0, sys.argv[2])
from support import row_bytes, set_and_unblock_signals

received = []  # (signal, handled on the main thread)
def on_signal(signum, frame):
    received.append((signum, threading.current_thread() is threading.main_thread()))
set_and_unblock_signals({{signal.SIGUSR1: on_signal, signal.SIGWINCH: on_signal}})

store = _tarnwell.Store(sys.argv[1], {SHARDS}, {ROWS_PER_SHARD}, {WIDTH})
everything = list(range({SHARDS * ROWS_PER_SHARD}))
request = everything * 4  # 16,000 rows: too many for the calling thread, read by pool jobs
expected = b"".join(row_bytes(row, {WIDTH}) for row in everything) * 4

# Signals sent again and again while two threads fetch: every fetch is exact, and every
# handler runs on the main thread.
stop = threading.Event()
fetches, wrong = [], []
def fetch_until_stopped():
    done = 0
    while not stop.is_set():
        if store.fetch(request) != expected:
            wrong.append(done)
        done += 1
    fetches.append(done)
    # The system thread outlives join() for a moment: it must not take the signal sent
    # below while it ends.
    signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGUSR1}})
fetchers = [threading.Thread(target=fetch_until_stopped) for _ in range(2)]
for fetcher in fetchers:
    fetcher.start()
for i in range(400):
    os.kill(os.getpid(), signal.SIGUSR1 if i % 2 else signal.SIGWINCH)
stop.set()
for fetcher in fetchers:
    fetcher.join()
assert len(fetches) == 2 and min(fetches) > 0, fetches
assert not wrong, wrong
assert {{s for s, _ in received}} == {{signal.SIGUSR1, signal.SIGWINCH}}, received
assert all(on_main for _, on_main in received), received

# Every pool worker blocks the signals a process is sent. (Which signals stay open is
# seen from inside running jobs by the C++ tests: a worker that has not run yet still
# shows the mask the C library starts every thread with, all signals blocked.)
def blocked_signals(task):
    with open(f"/proc/self/task/{{task}}/status") as status:
        for line in status:
            if line.startswith("SigBlk:"):
                bits = int(line.split()[1], 16)
                return {{s for s in range(1, 65) if bits >> (s - 1) & 1}}
workers = 0
for task in os.listdir("/proc/self/task"):
    try:
        with open(f"/proc/self/task/{{task}}/comm") as comm:
            name = comm.read()
    except FileNotFoundError:
        continue  # a fetching thread, joined, that the system has just finished ending
    if not name.startswith("tarnwell-io-"):
        continue
    workers += 1
    blocked = blocked_signals(task)
    for sent in (signal.SIGINT, signal.SIGTERM, signal.SIGCHLD, signal.SIGWINCH, signal.SIGUSR1):
        assert sent in blocked, (task, sent, blocked)
assert workers > 0

# With the main thread blocking SIGUSR1 and only the pool's threads beside it, no thread
# takes the signal while fetches run: it stays pending until the main thread unblocks it.
signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGUSR1}})
handled = len(received)
os.kill(os.getpid(), signal.SIGUSR1)
for _ in range(20):
    assert store.fetch(request) == expected
assert len(received) == handled, received[handled:]
assert signal.SIGUSR1 in signal.sigpending()
signal.pthread_sigmask(signal.SIG_UNBLOCK, {{signal.SIGUSR1}})
assert received[handled:] == [(signal.SIGUSR1, True)], received[handled:]
print("ok")
"""


def test_signals_sent_during_fetches_go_to_the_main_thread(tmp_path):
    directory = write_store(tmp_path / "store", SHARDS, ROWS_PER_SHARD, WIDTH)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWELL_")}
    result = subprocess.run([sys.executable, "-c", CHILD, directory, TESTS], env=env,
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert result.stdout == "ok\n"
