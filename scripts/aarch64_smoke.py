"""A first use of the aarch64 wheel under emulation, run by scripts/build_aarch64.sh.

    python aarch64_smoke.py write DIR     (the host's interpreter) writes a store into DIR
    python aarch64_smoke.py check DIR     (the arm64 interpreter, the wheel's folder on
                                          PYTHONPATH) checks the module against it

`check` imports the module from the unpacked wheel, fetches rows of the store the host
wrote and compares them byte for byte, cuts a shard that the store has mapped and reads
its rows as zeros past the cut and as the file's bytes before it, and has a child of its
own interpreter open the store and send itself SIGBUS: a bus error that no read of the
module caused must still end that process. Prints what it checked; fails with a message
and a non-zero status at the first difference.
"""
import ctypes
import errno
import os
import random
import signal
import subprocess
import sys

SHARDS = 3
ROWS_PER_SHARD = 1000
LAST_ROWS = 700  # the last shard is short: its missing rows read as zeros
WIDTH = 100
# A cut inside a page and past the first pages of the file: the page that holds the cut
# reads its tail as zeros from the mapping, the pages after it fault.
CUT_ROW = 150


def row_bytes(row_id):
    """Row `row_id` of the store: a pattern unique to the row."""
    seed = (row_id * 2654435761) & 0xFFFFFFFF
    return bytes((seed >> (8 * (i % 4)) ^ i * 7) & 0xFF for i in range(WIDTH))


def shard_path(directory, shard):
    return os.path.join(directory, f"shard_{shard:03d}.bin")


def write(directory):
    os.makedirs(directory, exist_ok=True)
    for shard in range(SHARDS):
        rows = LAST_ROWS if shard == SHARDS - 1 else ROWS_PER_SHARD
        first = shard * ROWS_PER_SHARD
        with open(shard_path(directory, shard), "wb") as f:
            f.write(b"".join(row_bytes(first + r) for r in range(rows)))


def expected_row(row_id, cut_shard=None):
    shard, row = divmod(row_id, ROWS_PER_SHARD)
    if shard == SHARDS - 1 and row >= LAST_ROWS:
        return bytes(WIDTH)
    if shard == cut_shard and row >= CUT_ROW:
        return bytes(WIDTH)
    return row_bytes(row_id)


def fail(message):
    print(f"aarch64 smoke: FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def compare(store, rowids, cut_shard, what):
    got = store.fetch(rowids)
    for index, row_id in enumerate(rowids):
        row = got[index * WIDTH:(index + 1) * WIDTH]
        if row != expected_row(row_id, cut_shard):
            fail(f"{what}: row {row_id} (request index {index}) is {row.hex()}")
    return len(rowids)


IO_URING_SETUP = 425  # the same system call number on every Linux architecture


def io_uring_refusal():
    """The error code with which io_uring_setup fails in this process, or None."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    params = (ctypes.c_ubyte * 120)()
    fd = libc.syscall(ctypes.c_long(IO_URING_SETUP), ctypes.c_long(4), params)
    if fd < 0:
        return ctypes.get_errno()
    os.close(fd)
    return None


FOREIGN_SIGBUS = """
import os, signal, sys
import _tarnwell
store = _tarnwell.Store(sys.argv[1], {shards}, {rows_per_shard}, {width})
store.fetch([0, 1, 2])
print("sending", flush=True)
os.kill(os.getpid(), signal.SIGBUS)
print("survived", flush=True)
"""


def check(directory):
    import _tarnwell

    module_dir = os.path.dirname(os.path.abspath(_tarnwell.__file__))
    print(f"aarch64 smoke: {os.uname().machine}, Python {sys.version.split()[0]}, "
          f"{_tarnwell.__file__}, page size {os.sysconf('SC_PAGESIZE')}")
    if os.uname().machine != "aarch64":
        fail(f"running on {os.uname().machine}, not aarch64")
    if not _tarnwell.__file__.endswith(".abi3.so"):
        fail(f"the module is not the stable-ABI build: {_tarnwell.__file__}")
    refusal = io_uring_refusal()
    print("aarch64 smoke: io_uring_setup "
          + ("works: rows from the disk are read through a queue" if refusal is None else
             f"fails with {errno.errorcode.get(refusal, refusal)}: rows from the disk are "
             "read on the pool"))

    total = SHARDS * ROWS_PER_SHARD
    store = _tarnwell.Store(directory, SHARDS, ROWS_PER_SHARD, WIDTH)
    rng = random.Random(7)
    compared = compare(store, list(range(total)), None, "every row in order")
    compared += compare(store, [rng.randrange(total) for _ in range(5000)], None,
                        "random rows with repeats")
    one = store.fetch_one(1234)
    if one != expected_row(1234):
        fail(f"fetch_one(1234) is {one.hex()}")
    out = bytearray(3 * WIDTH)
    if store.fetch_into([5, total - 1, 5], out) != 3 * WIDTH or \
            bytes(out) != expected_row(5) + expected_row(total - 1) + expected_row(5):
        fail("fetch_into into a bytearray")
    print(f"aarch64 smoke: {compared} rows of the host's store read exactly")

    # Shard 1 cut while the store has it open (and mapped, by the reads above).
    os.truncate(shard_path(directory, 1), CUT_ROW * WIDTH)
    cut_rows = list(range(ROWS_PER_SHARD, 2 * ROWS_PER_SHARD))
    compared = compare(store, cut_rows, 1, "the cut shard, every row")
    compared += compare(store, [rng.randrange(total) for _ in range(5000)], 1,
                        "random rows after the cut")
    print(f"aarch64 smoke: {compared} rows read after the cut, zeros past it")

    child = subprocess.run(
        [sys.executable, "-c", FOREIGN_SIGBUS.format(shards=SHARDS, rows_per_shard=ROWS_PER_SHARD,
                                                     width=WIDTH), directory],
        capture_output=True, text=True, timeout=300,
        env=dict(os.environ, PYTHONPATH=module_dir))
    if child.returncode != -signal.SIGBUS or child.stdout != "sending\n":
        fail(f"a SIGBUS sent by the process to itself: status {child.returncode}, "
             f"output {child.stdout!r}, errors {child.stderr[-2000:]!r}")
    print("aarch64 smoke: a SIGBUS sent from outside the module still ends the process")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("write", "check"):
        sys.exit(__doc__)
    {"write": write, "check": check}[sys.argv[1]](sys.argv[2])
