"""Stores and views read through memory mappings of their files: files cut and restored by
another thread or another process while eight threads fetch (the file's bytes up to the
cut, zeros where it was cut, never a crash), Python's faulthandler enabled before the import or
after the first fetch, a bus fault outside the module still ending the process, a store
of 1,200 mapped shards, an address-space limit that refuses the mappings (reads still
exact, positionally), and row offsets past 2**64."""

import os
import random
import subprocess
import sys
import threading

import numpy as np
import pytest

import _tarnwell
from support import open_descriptor_count, row_bytes, write_store

Store = _tarnwell.Store
View = _tarnwell.View
UNDER_SANITIZER = os.environ.get("TARNWELL_TEST_SANITIZER") == "1"


def mappings_of(directory):
    """The lines of /proc/self/maps that map a file of `directory`."""
    directory = os.path.realpath(directory)
    with open("/proc/self/maps") as maps:
        return [line for line in maps if f" {directory}/" in line]


# --- files cut while fetches run ----------------------------------------------------------

SHARDS, ROWS, WIDTH = 4, 300, 200


def check_rows(store, contents, rng, failures):
    """Every byte fetched is the file's byte at its place, or zero where the file was cut
    when it was read. (A restore that writes a row while it is read can leave zeros
    before restored bytes within the row, through positional reads as well.)"""
    n = rng.choice([1, 16, 300, 3000])
    request = [rng.randrange(SHARDS * ROWS) for _ in range(n)]
    got = np.frombuffer(store.fetch(request), dtype=np.uint8)
    want = np.frombuffer(b"".join(
        contents[r // ROWS][(r % ROWS) * WIDTH:(r % ROWS + 1) * WIDTH] for r in request),
        dtype=np.uint8)
    wrong = np.flatnonzero((got != want) & (got != 0))
    if wrong.size:
        failures.append(request[int(wrong[0]) // WIDTH])


def fetch_rounds(rounds, store, contents):
    """Eight threads each fetch `rounds` random requests; returns the rows found wrong and
    the errors raised by any thread."""
    failures, errors = [], []
    start = threading.Barrier(8)

    def fetcher(seed):
        try:
            rng = random.Random(seed)
            start.wait()
            for _ in range(rounds):
                check_rows(store, contents, rng, failures)
        except BaseException as error:  # a thread that dies fails the test
            errors.append(repr(error))

    threads = [threading.Thread(target=fetcher, args=(seed,)) for seed in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures, errors


@pytest.fixture
def cut_store(tmp_path):
    directory = write_store(tmp_path / "store", SHARDS, ROWS, WIDTH)
    contents = []
    for shard in range(SHARDS):
        with open(os.path.join(directory, f"shard_{shard:03d}.bin"), "rb") as f:
            contents.append(f.read())
    return directory, contents


CUT_AND_RESTORE = """
import os, random, sys
directory, shards, stop = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(5)
contents = []
for shard in range(shards):
    with open(os.path.join(directory, f"shard_{shard:03d}.bin"), "rb") as f:
        contents.append(f.read())
print("ready", flush=True)
rounds = 0
while not os.path.exists(stop):  # each round ends with the file whole again
    rounds += 1
    shard = rng.randrange(shards)
    path = os.path.join(directory, f"shard_{shard:03d}.bin")
    os.truncate(path, rng.randrange(len(contents[shard])))
    with open(path, "r+b") as f:
        f.write(contents[shard])
print(rounds)
"""


def cut_and_restore_until(stop, directory, contents, made):
    rng = random.Random(5)
    while not stop.is_set():
        shard = rng.randrange(SHARDS)
        path = os.path.join(directory, f"shard_{shard:03d}.bin")
        os.truncate(path, rng.randrange(len(contents[shard])))
        with open(path, "r+b") as f:
            f.write(contents[shard])
        made[0] += 1


@pytest.mark.parametrize("cutter", ["thread", "process"])
def test_files_cut_and_restored_while_eight_threads_fetch(cut_store, cutter):
    directory, contents = cut_store
    store = Store(directory, SHARDS, ROWS, WIDTH, threads=8)
    descriptors = open_descriptor_count()
    mapped = mappings_of(directory)
    assert len(mapped) == SHARDS
    rounds = 20 if UNDER_SANITIZER else 60

    if cutter == "thread":
        stop, made, cutter_errors = threading.Event(), [0], []

        def cut():
            try:
                cut_and_restore_until(stop, directory, contents, made)
            except BaseException as error:
                cutter_errors.append(repr(error))

        worker = threading.Thread(target=cut)
        worker.start()
        failures, errors = fetch_rounds(rounds, store, contents)
        stop.set()
        worker.join()
        assert cutter_errors == []
        assert made[0] > 0
    else:
        stop = os.path.join(os.path.dirname(directory), "stop")
        child = subprocess.Popen([sys.executable, "-c", CUT_AND_RESTORE, directory, str(SHARDS),
                                  stop], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "ready\n"
        failures, errors = fetch_rounds(rounds, store, contents)
        assert child.poll() is None  # still cutting: it never ended on its own
        open(stop, "w").close()
        out, _ = child.communicate(timeout=60)
        assert child.returncode == 0
        assert int(out) > 0

    assert errors == []
    assert failures == []
    # Nothing opened, mapped or unmapped along the way; the files whole again read whole.
    assert open_descriptor_count() == descriptors
    assert mappings_of(directory) == mapped
    request = list(range(SHARDS * ROWS))
    assert store.fetch(request) == b"".join(contents)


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
                             faulthandler_state], capture_output=True, text=True, timeout=120)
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


@pytest.mark.skipif(UNDER_SANITIZER, reason="AddressSanitizer reserves terabytes of address "
                    "space, so RLIMIT_AS cannot be lowered under it")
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
