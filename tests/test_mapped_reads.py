"""Stores and views read through memory mappings of their files: files cut and restored by
another thread or another process while eight threads fetch or read records, into new
bytes or into buffers each thread reuses (a store's rows the file's bytes or zeros where
it was cut, a view's records the file's, or zeros where a cut met the read itself, or
the end-of-file error, never a crash, and nothing written past the result), Python's
faulthandler enabled before the import or after the first fetch, a bus fault outside the
module still ending the process, a store of 1,200 mapped shards, an address-space limit
that refuses the mappings (reads still exact, positionally), and row offsets past 2**64."""

import os
import random
import subprocess
import sys
import threading

import numpy as np
import pytest

import _tarnwell
from support import (cut_and_restore, needs_address_space_limit, open_descriptor_count, row_bytes,
                     write_store)

Store = _tarnwell.Store
View = _tarnwell.View
UNDER_SANITIZER = os.environ.get("TARNWELL_TEST_SANITIZER") == "1"


def mappings_of(directory):
    """The lines of /proc/self/maps that map a file of `directory`."""
    directory = os.path.realpath(directory)
    with open("/proc/self/maps") as maps:
        return [line for line in maps if f" {directory}/" in line]


# --- files cut and restored while they are read ---------------------------------------

SHARDS, ROWS, WIDTH = 4, 300, 200
VIEW_FILE = "shard_000.bin"  # a view of shard 0: its records are the shard's rows
EOF_INSIDE_BUFFER = ("read_exact_at: eof inside buffer",)


@pytest.fixture
def cut_store(tmp_path):
    directory = write_store(tmp_path / "store", SHARDS, ROWS, WIDTH)
    with open(os.path.join(directory, "shard_000.manifest.json"), "w") as f:
        f.write(f'{{"slot_bytes": {WIDTH}}}')
    contents = []
    for shard in range(SHARDS):
        with open(os.path.join(directory, f"shard_{shard:03d}.bin"), "rb") as f:
            contents.append(f.read())
    return directory, contents


class ThreadCutter:
    """Cuts and restores the files on a thread of this process while the `with` block runs."""

    def __init__(self, paths):
        self.stopping = threading.Event()
        self.made, self.errors, self.so_far = [], [], 0
        self.thread = threading.Thread(target=self.run, args=(paths,))

    def run(self, paths):
        try:
            self.made.append(cut_and_restore(paths, self.stopping.is_set, seed=5,
                                             on_round=self.count_round))
        except BaseException as error:  # a cutter that dies fails the test
            self.errors.append(repr(error))

    def count_round(self):
        self.so_far += 1

    def __enter__(self):
        self.thread.start()
        return self

    def running(self):
        return self.thread.is_alive()

    def rounds_so_far(self):
        return self.so_far

    def __exit__(self, *exception):
        self.stopping.set()
        self.thread.join()

    def rounds(self):
        """The rounds made, each ending with the files whole again."""
        assert self.errors == []
        return self.made[0]


CUTTER_PROCESS = """
import os, sys
sys.path.insert(0, sys.argv[1])
from support import cut_and_restore
stop, progress = sys.argv[2], open(sys.argv[3], "ab", buffering=0)
print("ready", flush=True)
print(cut_and_restore(sys.argv[4:], lambda: os.path.exists(stop), seed=5,
                      on_round=lambda: progress.write(b".")))
"""


class ProcessCutter:
    """Cuts and restores the files in another process while the `with` block runs."""

    def __init__(self, paths):
        self.paths = paths
        scratch = os.path.dirname(os.path.dirname(paths[0]))
        self.stop_path = os.path.join(scratch, "stop")
        self.progress_path = os.path.join(scratch, "progress")  # a byte per round

    def __enter__(self):
        open(self.progress_path, "wb").close()
        self.child = subprocess.Popen(
            [sys.executable, "-c", CUTTER_PROCESS, os.path.dirname(os.path.abspath(__file__)),
             self.stop_path, self.progress_path, *self.paths], stdout=subprocess.PIPE,
            text=True)
        assert self.child.stdout.readline() == "ready\n"
        return self

    def running(self):
        return self.child.poll() is None

    def rounds_so_far(self):
        return os.path.getsize(self.progress_path)

    def __exit__(self, *exception):
        open(self.stop_path, "w").close()
        self.out, _ = self.child.communicate(timeout=60)

    def rounds(self):
        assert self.child.returncode == 0
        return int(self.out)


def first_slot_not_file_or_zero(got, want):
    """The first slot of `got` with a byte that is neither `want`'s at its place nor zero,
    or None."""
    assert len(got) == len(want)
    got, want = np.frombuffer(got, dtype=np.uint8), np.frombuffer(want, dtype=np.uint8)
    wrong = np.flatnonzero((got != want) & (got != 0))
    return int(wrong[0]) // WIDTH if wrong.size else None


def wrong_store_row(got, request, contents):
    """Every byte a store read is the file's byte at its place, or zero where the file was
    cut when it was read (a restore that writes a row while it is read can leave zeros
    before restored bytes within the row, through positional reads as well). Returns the
    first row that breaks this, or None."""
    slot = first_slot_not_file_or_zero(got, b"".join(
        contents[r // ROWS][(r % ROWS) * WIDTH:(r % ROWS + 1) * WIDTH] for r in request))
    return None if slot is None else f"row {request[slot]}"


def wrong_view_records(read, indices, content):
    """A view's records are the file's, or the read fails with the end-of-file error.
    Every byte is the file's byte at its place or zero: the system's own positional read
    of a record, when a cut lands inside that very read, can copy the zeros the cut writes
    over the rest of the file's last page. (Zeros from a mapping whose file was cut and
    written back during a read, which the module must read again, are shown exactly in
    the read engine's tests.) Returns what was wrong, or None."""
    try:
        got = read()
    except OSError as error:
        return None if type(error) is OSError and error.args == EOF_INSIDE_BUFFER else repr(error)
    k = first_slot_not_file_or_zero(
        got, b"".join(content[i * WIDTH:(i + 1) * WIDTH] for i in indices))
    if k is None:
        return None
    return f"record {indices[k]} of {len(indices)}: {got[k * WIDTH:(k + 1) * WIDTH].hex()}"


def fetch_some(store, rng, contents):
    request = [rng.randrange(SHARDS * ROWS) for _ in range(rng.choice([1, 16, 300, 3000]))]
    return wrong_store_row(store.fetch(request), request, contents)


def fetch_one_some(store, rng, contents):
    row = rng.randrange(SHARDS * ROWS)
    return wrong_store_row(store.fetch_one(row), [row], contents)


def read_records_some(view, rng, contents):
    indices = [rng.randrange(ROWS) for _ in range(rng.choice([2, 3, 4, 16, 300, 3000]))]
    return wrong_view_records(lambda: view.read_records(indices), indices, contents[0])


def read_record_some(view, rng, contents):
    index = rng.randrange(ROWS)
    return wrong_view_records(lambda: view.read_record(index), [index], contents[0])


_buffers = threading.local()
GUARD = 16  # bytes past a call's result, which it must leave as they are


def read_into(call, items):
    """call(items, out) into the calling thread's buffer, the same at every call (it holds
    the rows of earlier calls); returns the bytes written."""
    if not hasattr(_buffers, "out"):
        _buffers.out = np.zeros(3000 * WIDTH + GUARD, np.uint8)
    out, size = _buffers.out, len(items) * WIDTH
    out[size:size + GUARD] = 0xA5
    try:
        written = call(items, out)
    finally:
        assert (out[size:size + GUARD] == 0xA5).all(), "bytes past the result written"
    assert written == size
    return out[:size].tobytes()


def fetch_into_some(store, rng, contents):
    request = [rng.randrange(SHARDS * ROWS) for _ in range(rng.choice([1, 16, 300, 3000]))]
    return wrong_store_row(read_into(store.fetch_into, request), request, contents)


def read_records_into_some(view, rng, contents):
    indices = [rng.randrange(ROWS) for _ in range(rng.choice([2, 3, 4, 16, 300, 3000]))]
    return wrong_view_records(lambda: read_into(view.read_records_into, indices), indices,
                              contents[0])


class Reader:
    """A way of reading the cut files: `read_some(source, rng, contents)` makes one call and
    returns what it found wrong, or None."""

    def __init__(self, read_some, calls, view):
        self.read_some, self.calls, self.view = read_some, calls, view

    def files(self, directory):
        names = [VIEW_FILE] if self.view else [f"shard_{s:03d}.bin" for s in range(SHARDS)]
        return [os.path.join(directory, name) for name in names]

    def whole(self, source, contents):
        if self.view:
            return source.read_records(range(ROWS)) == contents[0]
        return source.fetch(range(SHARDS * ROWS)) == b"".join(contents)


READERS = {
    "fetch": Reader(fetch_some, 60, view=False),
    "fetch_one": Reader(fetch_one_some, 200, view=False),
    "fetch_into": Reader(fetch_into_some, 60, view=False),
    # A view belongs to the thread that opened it: each reading thread opens its own.
    "read_records": Reader(read_records_some, 100, view=True),
    "read_record": Reader(read_record_some, 200, view=True),
    "read_records_into": Reader(read_records_into_some, 100, view=True),
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("cutter", [ThreadCutter, ProcessCutter], ids=["thread", "process"])
def test_files_cut_and_restored_while_eight_threads_read(cut_store, cutter, reader):
    directory, contents = cut_store
    reader = READERS[reader]
    calls = max(reader.calls // 3, 1) if UNDER_SANITIZER else reader.calls
    descriptors = open_descriptor_count()
    store = None if reader.view else Store(directory, SHARDS, ROWS, WIDTH, threads=8)
    # Every view opens before the cutting starts (a view counts its records when it
    # opens); the cutter stops once every thread has made its calls, and the threads then
    # read the files whole again.
    barriers = opened, started, read, restored = [threading.Barrier(9) for _ in range(4)]
    problems, errors = [], []
    cutting = cutter(reader.files(directory))

    def read_while_cut(seed):
        try:
            source = View(os.path.join(directory, VIEW_FILE)) if reader.view else store
            opened.wait()
            started.wait()
            rng = random.Random(seed)
            made = 0
            # A cutting thread gets the interpreter lock only now and then while views,
            # which keep it, are read: read on until a few rounds have been cut.
            while made < calls or (cutting.rounds_so_far() < 3 and cutting.running()):
                problem = reader.read_some(source, rng, contents)
                if problem is not None:
                    problems.append(problem)
                made += 1
            read.wait()
            restored.wait()
            if not reader.whole(source, contents):
                problems.append("not whole once restored")
            del source
        except threading.BrokenBarrierError:
            pass  # another thread, or the test itself, failed and says why
        except BaseException as error:  # a thread that dies fails the test
            errors.append(repr(error))
            for barrier in barriers:
                barrier.abort()

    threads = [threading.Thread(target=read_while_cut, args=(seed,)) for seed in range(8)]
    for thread in threads:
        thread.start()
    try:
        opened.wait()
        open_now, mapped = open_descriptor_count(), mappings_of(directory)
        assert len(mapped) == (8 if reader.view else SHARDS)
        with cutting:
            started.wait()
            read.wait()
            assert cutting.running()  # it never ended on its own
        assert cutting.rounds() >= 3
        # Nothing opened, mapped or unmapped along the way.
        assert open_descriptor_count() == open_now
        assert mappings_of(directory) == mapped
        restored.wait()
    except threading.BrokenBarrierError:
        assert errors  # a thread died: its error is reported below
    except BaseException:
        for barrier in barriers:
            barrier.abort()  # the threads end now instead of waiting for the test
        raise
    finally:
        for thread in threads:
            thread.join()
    assert errors == []
    assert problems == []
    del store
    assert open_descriptor_count() == descriptors


# --- faulthandler and faults that are not the module's ---------------------------------

CUT_FETCH = """
import faulthandler, os, sys, time
import _tarnwell
directory = sys.argv[1]
store = _tarnwell.Store(directory, 1, 100, 100)
view = _tarnwell.View(os.path.join(directory, "shard_000.bin"))
expected = store.fetch([0, 99])
{before_cut}
os.truncate(os.path.join(directory, "shard_000.bin"), 100)
{after_cut}
# Row 0 is whole; row 99 lies in a page the file no longer has.
assert store.fetch([0, 99]) == expected[:100] + bytes(100), "fetch"
assert store.fetch_one(99) == bytes(100), "fetch_one"
try:
    view.read_record(99)
except OSError as error:
    assert error.args == ("read_exact_at: eof inside buffer",), error.args
else:
    raise AssertionError("read_record past the cut")
print("served", faulthandler.is_enabled())
"""


@pytest.mark.parametrize("when", ["before the import", "after the first fetch",
                                  "right before the fault"])
def test_faulthandler_does_not_stop_the_recovery(tmp_path, when):
    directory = write_store(tmp_path / "store", 1, 100, 100)
    with open(os.path.join(directory, "shard_000.manifest.json"), "w") as f:
        f.write('{"slot_bytes": 100}')
    before_cut, after_cut, args = "", "", ()
    if when == "before the import":
        args = ("-X", "faulthandler")
    elif when == "after the first fetch":
        # The module puts its handler back in front within about a millisecond.
        before_cut = "faulthandler.enable()\ntime.sleep(0.05)\nstore.fetch([0])"
    else:
        after_cut = "faulthandler.enable()"
    result = subprocess.run(
        [sys.executable, *args, "-c", CUT_FETCH.format(before_cut=before_cut,
                                                       after_cut=after_cut), directory],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["served", "True"]
    if when != "right before the fault":
        # Nobody else saw the fault: faulthandler printed nothing.
        assert result.stderr == ""


FOREIGN_FAULT = """
import faulthandler, mmap, os, sys
sys.path.insert(0, sys.argv[3])
from support import set_default_sigbus
set_default_sigbus()  # faulthandler reports the fault only where SIGBUS is not blocked
import _tarnwell
directory = sys.argv[1]
store = _tarnwell.Store(directory, 1, 100, 100)
store.fetch([0, 99])
if sys.argv[2] == "after":
    faulthandler.enable()
path = os.path.join(directory, "shard_000.bin")
with open(path, "rb") as f:
    mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
os.truncate(path, 100)
print("touching", flush=True)
mapped[9000]
print("survived")
"""


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer runtime reports the fault itself")
@pytest.mark.parametrize("faulthandler_state", ["off", "before", "after"])
def test_a_bus_fault_outside_the_module_still_ends_the_process(tmp_path, faulthandler_state):
    directory = write_store(tmp_path / "store", 1, 100, 100)
    args = ("-X", "faulthandler") if faulthandler_state == "before" else ()
    result = subprocess.run([sys.executable, *args, "-c", FOREIGN_FAULT, directory,
                             faulthandler_state, os.path.dirname(os.path.abspath(__file__))],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == -7  # SIGBUS
    assert result.stdout == "touching\n"
    if faulthandler_state != "off":
        assert "Fatal Python error: Bus error" in result.stderr


# --- many shards, refused mappings, offsets past 2**64 ------------------------------------

def test_a_store_of_1200_mapped_shards(tmp_path):
    shards, rows_per_shard, width = 1200, 3, 40
    directory = write_store(tmp_path / "store", shards, rows_per_shard, width)
    before = len(mappings_of(directory))
    store = Store(directory, shards, rows_per_shard, width)
    assert len(mappings_of(directory)) == before + shards
    rng = random.Random(12)
    for n in (1, 16, 3000):
        request = [rng.randrange(shards * rows_per_shard) for _ in range(n)]
        assert store.fetch(request) == b"".join(row_bytes(r, width) for r in request)
    del store
    assert len(mappings_of(directory)) == before


ADDRESS_SPACE_LIMIT = """
import os, resource, sys
import _tarnwell
directory, shards, rows, width = sys.argv[1], 4, 8192, 1024
view_path = os.path.join(directory, "shard_000.bin")

def mapped():
    with open("/proc/self/maps") as maps:
        return sum(f" {os.path.realpath(directory)}/" in line for line in maps)

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

# Room for a few megabytes, not for mappings of 8 MiB files.
resource.setrlimit(resource.RLIMIT_AS, (address_space() + (6 << 20), resource.RLIM_INFINITY))
store = _tarnwell.Store(directory, shards, rows, width, threads=1)
view = _tarnwell.View(view_path)
print(mapped())
request = [0, 8191, 8192, 3 * 8192 + 77, 5, 5]
print(store.fetch(request).hex())
print(store.fetch_one(9000).hex())
print(view.read_records([3, 1, 8191]).hex())
"""


@needs_address_space_limit
def test_an_address_space_limit_that_refuses_the_mappings_falls_back_to_positional_reads(
        tmp_path):
    directory = write_store(tmp_path / "store", 4, 8192, 1024)
    with open(os.path.join(directory, "shard_000.manifest.json"), "w") as f:
        f.write('{"slot_bytes": 1024}')
    # Small thread stacks and two workers, so that a read handed to the pool (one that
    # happens to be slow) still finds room for its threads under the limit.
    environment = dict(os.environ, TARNWELL_POOL_WORKERS="2")
    environment.pop("TARNWELL_NO_POOL", None)
    result = subprocess.run(["/bin/sh", "-c", 'ulimit -s 256 && exec "$0" "$@"', sys.executable,
                             "-c", ADDRESS_SPACE_LIMIT, directory],
                            env=environment, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split()
    assert lines[0] == "0"  # nothing mapped, the open did not fail
    request = [0, 8191, 8192, 3 * 8192 + 77, 5, 5]
    assert bytes.fromhex(lines[1]) == b"".join(row_bytes(r, 1024) for r in request)
    assert bytes.fromhex(lines[2]) == row_bytes(9000, 1024)
    assert bytes.fromhex(lines[3]) == b"".join(row_bytes(r, 1024) for r in (3, 1, 8191))


@pytest.mark.parametrize("threads", [1, 32])
def test_row_offsets_past_2_to_the_64_read_as_zeros_not_wrapped(tmp_path, threads):
    directory = write_store(tmp_path / "store", 1, 4, 4096)
    store = Store(directory, 1, 2**62, 4096, threads=threads)
    # Row 2**52 is at byte 2**64, which wraps to 0 in 64 bits; it lies past the file.
    assert store.fetch_one(2**52) == bytes(4096)
    assert store.fetch([2**52, 1, 2**52 + 2]) == bytes(4096) + row_bytes(1, 4096) + bytes(4096)
