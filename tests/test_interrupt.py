"""Ctrl-C during long calls. A SIGINT sent while Store.fetch, Store.fetch_into,
View.read_records, View.read_records_into or read_keys reads from a file system that
answers every read late (tests/failing_fs.py, a FUSE mirror) ends the call with
KeyboardInterrupt soon after, where the whole call would take tens of seconds; the store or
view reads exactly afterwards, a buffer filled by the call is written nowhere past the
call's part and is released, and no descriptor is left open. So does a SIGINT while
read_keys waits on a pipe whose writer has gone quiet or on a FIFO whose writer has not
come, or reads a line that never ends.

Each call runs in a child process of its own, so that the signal reaches nothing but the
call under test."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support import reads_in_flight, row_bytes, why_no_read_queue, write_store
from test_io_errors import failing_fs  # noqa: F401 (fixture)

TESTS = os.path.dirname(os.path.abspath(__file__))  # support.py, for the children

SHARDS, ROWS_PER_SHARD, WIDTH = 4, 500, 4096  # one row per page: each row its own read
DELAY_MS = 40                                  # per read of the slow file system
KEY_LINES = 2_400_000                          # a key file of about 20 MB
SIGNAL_AFTER = 0.5                             # seconds into the call
# Every read is answered late, one at a time: the calls below need at least
# 500 * 40 ms = 20 s (read_records) and 150 * 40 ms = 6 s (read_keys, in reads of up to
# 128 KiB). Store.fetch of all 2,000 rows, side by side, reads most of them through the
# calling thread's io_uring queue, whose reads the file system's read-ahead answers many
# at a time: about 4 s, so that a stop the queue never asked for would still end it
# within ENDED_WITHIN of the signal; the full-queue tests at the end read rows that
# read-ahead cannot join. Interrupted, the calls end within a few reads.
ENDED_WITHIN = 4.0

CHILD = textwrap.dedent("""
    import json, os, resource, sys, time
    import _tarnwell

    kind, root, backing = sys.argv[1:4]
    width, rows_per_shard, shards = {width}, {rows_per_shard}, {shards}

    def descriptors():
        return len(os.listdir("/proc/self/fd"))

    def expected_rows(ids):
        out = b""
        for r in ids:
            with open(os.path.join(backing, "shard_%03d.bin" % (r // rows_per_shard)), "rb") as f:
                f.seek((r % rows_per_shard) * width)
                out += f.read(width)
        return out

    def into_checked(call, out, part, ids):
        # After the interrupted call into `out`: nothing past its part was written, and
        # `out` is no longer held; then `call` fills it with the rows of `ids`.
        untouched = out[part:] == b"\\xa5" * 16
        out.append(0)
        out.pop()
        return (untouched and call() == len(ids) * width
                and out[:len(ids) * width] == expected_rows(ids))

    if kind == "fetch":
        store = _tarnwell.Store(root, shards, rows_per_shard, width)
        ids = list(range(shards * rows_per_shard))
        call = lambda: store.fetch(ids)
        check = lambda: store.fetch([3, 1999, 700]) == expected_rows([3, 1999, 700])
    elif kind == "fetch_into":
        store = _tarnwell.Store(root, shards, rows_per_shard, width)
        ids = list(range(shards * rows_per_shard))
        out = bytearray(b"\\xa5") * (len(ids) * width + 16)
        call = lambda: store.fetch_into(ids, out)
        check = lambda: into_checked(lambda: store.fetch_into([3, 1999, 700], out),
                                     out, len(ids) * width, [3, 1999, 700])
    elif kind == "read_records":
        view = _tarnwell.View(os.path.join(root, "shard_000.bin"))
        indices = list(range(rows_per_shard))
        call = lambda: view.read_records(indices)
        check = lambda: view.read_records([7, 2]) == expected_rows([7, 2])
    elif kind == "read_records_into":
        view = _tarnwell.View(os.path.join(root, "shard_000.bin"))
        indices = list(range(rows_per_shard))
        out = bytearray(b"\\xa5") * (len(indices) * width + 16)
        call = lambda: view.read_records_into(indices, out)
        check = lambda: into_checked(lambda: view.read_records_into([7, 2], out),
                                     out, len(indices) * width, [7, 2])
    elif kind == "read_keys":
        path = os.path.join(root, "keys.txt")
        call = lambda: _tarnwell.read_keys(path)
        check = lambda: True
    elif kind == "pipe":  # a pipe whose writer (this process) has sent one key, then is quiet
        quiet_end, writer = os.pipe()
        os.write(writer, b"1\\n")
        path = "/proc/self/fd/%d" % quiet_end
        call = lambda: _tarnwell.read_keys(path)
        check = lambda: True
    elif kind == "fifo":  # a FIFO whose writer never comes
        path = os.path.join(root, "keys.fifo")
        os.mkfifo(path)
        call = lambda: _tarnwell.read_keys(path)
        check = lambda: True
    else:  # a pipe that a fast writer fills with blanks or zeros: a line never ended
        import subprocess
        fill = {{"endless blanks": " ", "endless zeros": "0"}}[kind]
        feeder = subprocess.Popen(["tr", "\\\\000", fill], stdin=open("/dev/zero"),
                                  stdout=subprocess.PIPE)
        path = "/proc/self/fd/%d" % feeder.stdout.fileno()
        call = lambda: _tarnwell.read_keys(path)
        check = lambda: feeder.poll() is None and (feeder.kill(), feeder.wait()) is not None

    before = descriptors()
    resident = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print("calling", flush=True)  # the parent sends SIGINT a moment after this
    try:
        call()
        outcome = "completed"
    except KeyboardInterrupt:
        outcome = "interrupted"
    ended = time.monotonic()
    grew_mib = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - resident) / 1024
    print(json.dumps({{"outcome": outcome, "ended": ended, "usable": check(),
                      "descriptors_left": descriptors() - before, "grew_mib": grew_mib}}))
""").format(width=WIDTH, rows_per_shard=ROWS_PER_SHARD, shards=SHARDS)


@pytest.fixture
def slow_files(tmp_path, failing_fs):  # noqa: F811 (fixture)
    backing = tmp_path / "backing"
    write_store(backing, SHARDS, ROWS_PER_SHARD, WIDTH)
    (backing / "shard_000.manifest.json").write_text(json.dumps({"slot_bytes": WIDTH}))
    (backing / "keys.txt").write_text("12345678\n" * KEY_LINES)
    mount = failing_fs(backing, {}, delay_ms=DELAY_MS)
    return mount.root, str(backing)


# What every child runs first: the SIGINT it is sent raises KeyboardInterrupt, as at a
# terminal, whatever disposition and mask it inherited from the test command.
TAKES_CTRL_C = f"""
import signal, sys
sys.path.insert(0, {TESTS!r})
from support import set_and_unblock_signals
set_and_unblock_signals({{signal.SIGINT: signal.default_int_handler}})
"""


def interrupted_call(kind, root, backing, timeout=300, *, source=CHILD, signal_when=None):
    """Runs the call of `kind` in a child (CHILD, or `source`), sends it SIGINT a moment
    in, or once signal_when(pid) answers true, and returns what the child reports, once it
    has checked that the child ended well within `timeout` seconds."""
    # Sent from this process, as a terminal's Ctrl-C comes from outside: a thread of the
    # child could not send it while a call holds the child's interpreter lock.
    child = subprocess.Popen([sys.executable, "-c", TAKES_CTRL_C + source, kind, root, backing],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "calling\n"
        if signal_when is None:
            time.sleep(SIGNAL_AFTER)
        else:
            deadline = time.monotonic() + 30
            while not signal_when(child.pid):
                assert child.poll() is None and time.monotonic() < deadline, "never ready"
                time.sleep(0.001)
        sent = time.monotonic()  # the same clock in every process of the machine
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    assert err == ""
    result = json.loads(out)
    result["sent"] = sent
    return result


@pytest.mark.parametrize("kind", ["fetch", "fetch_into", "read_records", "read_records_into",
                                  "read_keys"])
def test_ctrl_c_ends_a_long_call_soon(slow_files, kind):
    root, backing = slow_files
    result = interrupted_call(kind, root, backing)
    sent = result["sent"]
    assert result["outcome"] == "interrupted", result
    assert result["ended"] - sent < ENDED_WITHIN, result
    assert result["usable"] is True
    assert result["descriptors_left"] == 0


@pytest.mark.parametrize("kind", ["pipe", "fifo"])
def test_ctrl_c_ends_read_keys_waiting_on_a_quiet_pipe(tmp_path, kind):
    # Uninterrupted, the read would wait for a writer that never writes again ("pipe"), or
    # for a writer to open the FIFO, which none does ("fifo").
    result = interrupted_call(kind, str(tmp_path), str(tmp_path), timeout=30)
    assert result["outcome"] == "interrupted", result
    assert result["ended"] - result["sent"] < ENDED_WITHIN, result
    assert result["descriptors_left"] == 0


@pytest.mark.parametrize("kind", ["endless blanks", "endless zeros"])
def test_ctrl_c_ends_read_keys_of_a_line_that_never_ends(tmp_path, kind):
    # Blanks, or leading zeros, that a fast writer sends for ever: a line that may still
    # hold a key, never decided. The read holds nothing of it and answers Ctrl-C.
    result = interrupted_call(kind, str(tmp_path), str(tmp_path), timeout=30)
    assert result["outcome"] == "interrupted", result
    assert result["ended"] - result["sent"] < ENDED_WITHIN, result
    assert result["usable"] is True  # the writer was still writing
    assert result["descriptors_left"] == 0
    assert result["grew_mib"] < 32, result


# Rows 64 apart (256 KiB) in a sparse file: no read-ahead of the file system covers two of
# them, so each is a read of its own, answered DELAY_MS late after the one before. The
# request's first rows fault through the mapping; the rest are read through the calling
# thread's io_uring queue, many of them in flight at a time (its first submission hands
# over 32; the file system's request slots, a dozen, make it wait, and the queue then
# hands reads over one at a time): all of them take 512 * 40 ms, about 20 s. The signal
# comes once at least QUEUED_AT_SIGNAL reads are in flight.
QUEUED_STRIDE, QUEUED_ROWS = 64, 512
QUEUED_AT_SIGNAL = 16

QUEUED_CHILD = textwrap.dedent("""
    import json, os, resource, sys, time
    import _tarnwell

    kind, root, backing = sys.argv[1:4]
    stride, count, width = {stride}, {count}, {width}
    store = _tarnwell.Store(root, 1, stride * count, width)
    ids = [k * stride for k in range(count)]
    out = bytearray(b"\\xa5") * (count * width)

    print("calling", flush=True)  # the parent sends SIGINT once the queue is full
    try:
        store.fetch_into(ids, out)
        outcome = "completed"
    except KeyboardInterrupt:
        outcome = "interrupted"
    ended = time.monotonic()
    # No read the call queued writes into `out` once it has ended: neither meanwhile nor
    # when the thread next waits on its queue (where the kernel may finish reads it
    # holds), here for rows of which the first is on the disk.
    settled = bytes(out)
    time.sleep(0.5)
    with open(os.path.join(backing, "shard_000.bin"), "rb") as f:
        content = f.read()
    again = [ids[-1], ids[300], ids[0]]
    fresh = bytearray(3 * width)
    usable = (store.fetch_into(again, fresh) == 3 * width
              and fresh == b"".join(content[i * width:(i + 1) * width] for i in again))
    left_alone = bytes(out) == settled
    print(json.dumps({{"outcome": outcome, "ended": ended, "left_alone": left_alone,
                      "usable": usable}}))
""").format(stride=QUEUED_STRIDE, count=QUEUED_ROWS, width=WIDTH)


@pytest.fixture
def sparse_slow_file(tmp_path, failing_fs):  # noqa: F811 (fixture)
    if reason := why_no_read_queue():
        pytest.skip(reason)
    backing = tmp_path / "backing"
    backing.mkdir()
    with open(backing / "shard_000.bin", "wb") as f:
        for k in range(QUEUED_ROWS):
            f.seek(k * QUEUED_STRIDE * WIDTH)
            f.write(row_bytes(k * QUEUED_STRIDE, WIDTH))
        f.truncate(QUEUED_ROWS * QUEUED_STRIDE * WIDTH)
    mount = failing_fs(backing, {}, delay_ms=DELAY_MS)
    return mount.root, str(backing)


def interrupted_with_a_full_queue(root, backing, after=0.0):
    """The queued call interrupted once QUEUED_AT_SIGNAL reads are in flight, and `after`
    seconds have passed since the call began."""
    began = time.monotonic()

    def ready(pid):
        return (time.monotonic() - began >= after and
                (reads_in_flight(pid) or 0) >= QUEUED_AT_SIGNAL)

    return interrupted_call("fetch_into", root, backing, source=QUEUED_CHILD, signal_when=ready)


def test_ctrl_c_with_a_full_queue_of_disk_reads_ends_them_all(sparse_slow_file):
    result = interrupted_with_a_full_queue(*sparse_slow_file)
    assert result["outcome"] == "interrupted", result
    # Well before the whole call would end (see the next test for how soon).
    assert result["ended"] - result["sent"] < 12.0, result
    assert result["left_alone"] is True
    assert result["usable"] is True


def test_ctrl_c_with_a_full_queue_of_disk_reads_ends_the_call_soon(sparse_slow_file):
    # A submission that waits in the kernel for the file system's request slots cannot be
    # interrupted: the queue must not hand over so many at once that Ctrl-C waits for
    # them (the rest of the queue's 128 at once took 5 s here). Two seconds in, the first
    # submission has waited, and the queue would be handing over the rest.
    result = interrupted_with_a_full_queue(*sparse_slow_file, after=2.0)
    assert result["outcome"] == "interrupted", result
    # About 0.5 s here (the reads in flight drain); 4 s when the rest of the queue was
    # handed over at once.
    assert result["ended"] - result["sent"] < 2.0, result
