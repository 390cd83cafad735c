"""Rows that must come from the disk: each thread reads them through an io_uring queue of
its own, set up on its first such read and kept until the thread ends, and a process
that cannot have one (the system refuses io_uring_setup, or TARNWELL_IO_URING=0) reads
them on the pool instead, once and for all, with the same results and the same errors. A
child of fork() reads through a queue of its own, never its parent's. A read after the
program closed its queue's descriptor ends, with the rows or an OSError.

Every read here is made cold: the files are synced and dropped from memory
(posix_fadvise DONTNEED) right before it, and read by a Store or View made after that,
since a mapping that has touched a page keeps it. A test that cannot drop them (a file
system that keeps files only in memory) skips."""

import errno
import functools
import json
import os
import platform
import random
import subprocess
import sys
import threading
import time

import pytest

import _tarnwell
from support import (IO_URING_SETUP, PlainReader, evict_from_memory, fork_and_run,
                     io_uring_refusal, read_rings, reads_in_flight,
                     why_no_read_queue, write_store)
from support import system_error_text
from test_io_errors import READS, failing_fs, unreadable_store  # noqa: F401 (fixtures)

TESTS = os.path.dirname(os.path.abspath(__file__))  # support.py, for the children

# Stores of both widths: the last shard ends 500 rows early, inside a row (its row 1500
# holds half its bytes and a few more), so that a request meets rows that read as zeros,
# and rows that are partly there. A view reads shard 0, whose manifest gives the width.
SHARDS, ROWS_PER_SHARD, LAST_ROWS = 3, 2000, 1500
WIDTHS = (128, 2560)
# Requests of 2 and 16 rows ask whether the first row's page is in memory and read every
# row from the disk at once; one of 300 finds that out by its first row's slow read; 5000
# rows of 128 bytes are read on the calling thread, of 2,560 bytes first by pool jobs,
# which hand the rows they find on the disk back to it.
SIZES = (2, 16, 300, 5000)
PARTIAL_ROW = (SHARDS - 1) * ROWS_PER_SHARD + LAST_ROWS
EOF_INSIDE_BUFFER = ("read_exact_at: eof inside buffer",)

# The audit architecture of the seccomp data, which a filter must check before it reads
# a system call number of that architecture.
AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}


def request(count, width):
    """`count` row ids, the same for the same arguments: the first in a whole file (its
    page is probed), then the partly present row, the last row of the store (past every
    file's end), a duplicate, and random rows of every shard."""
    rng = random.Random(count * 7919 + width)
    total = SHARDS * ROWS_PER_SHARD
    ids = [rng.randrange((SHARDS - 1) * ROWS_PER_SHARD), PARTIAL_ROW]
    ids += [rng.randrange(total) for _ in range(count - 2)]
    if count >= 16:
        ids[3] = total - 1
        ids[9] = ids[5]
    return ids


@pytest.fixture(scope="module")
def cold_stores(tmp_path_factory):
    """{width: store directory} for WIDTHS, whose files can be dropped from memory."""
    stores = {}
    for width in WIDTHS:
        directory = write_store(tmp_path_factory.mktemp(f"store{width}"), SHARDS,
                                ROWS_PER_SHARD, width, last_rows=LAST_ROWS)
        last = os.path.join(directory, f"shard_{SHARDS - 1:03d}.bin")
        with open(last, "ab") as f:
            f.write(bytes((7 + i) % 251 for i in range(width // 2 + 3)))
        with open(os.path.join(directory, "shard_000.manifest.json"), "w") as f:
            f.write(json.dumps({"slot_bytes": width}))
        stores[width] = directory
    left = evict_from_memory(shard_paths(directory))
    if left:
        pytest.skip(f"{left} pages stay in memory after posix_fadvise(DONTNEED): this file "
                    f"system keeps files in memory, so no read here waits for a disk")
    return stores


def shard_paths(directory):
    return [os.path.join(directory, f"shard_{s:03d}.bin") for s in range(SHARDS)]


# Defines refuse_io_uring_setup(audit_arch, number): a seccomp filter of the calling thread
# (and the threads it starts) that fails io_uring_setup with EPERM, as container profiles
# do, and allows every other call. Raises OSError where the filter cannot be installed.
REFUSE_IO_URING_SETUP = """
import ctypes, errno

def refuse_io_uring_setup(audit_arch, io_uring_setup):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int] + [ctypes.c_ulong] * 4

    class Instruction(ctypes.Structure):
        _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte),
                    ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint32)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Instruction))]

    load_word, jump_if_equal, give = 0x20, 0x15, 0x06  # BPF_LD|W|ABS, JMP|JEQ|K, RET|K
    ret_errno, ret_allow = 0x00050000, 0x7FFF0000
    code = [
        (load_word, 0, 0, 4),                          # seccomp_data.arch
        (jump_if_equal, 0, 3, audit_arch),             # another ABI's numbers: allowed
        (load_word, 0, 0, 0),                          # seccomp_data.nr
        (jump_if_equal, 0, 1, io_uring_setup),
        (give, 0, 0, ret_errno | errno.EPERM),
        (give, 0, 0, ret_allow),
    ]
    instructions = (Instruction * len(code))(*[Instruction(*i) for i in code])
    program = Program(len(code), instructions)
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    if libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_NO_NEW_PRIVS")
    if libc.prctl(pr_set_seccomp, seccomp_mode_filter, ctypes.addressof(program), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_SECCOMP")
"""

# Installs the filter and prints what io_uring_setup then gives, or where installing failed.
SECCOMP_PROBE = REFUSE_IO_URING_SETUP + """
import json, sys
sys.path.insert(0, sys.argv[3])
from support import io_uring_refusal
try:
    refuse_io_uring_setup(int(sys.argv[1]), int(sys.argv[2]))
except OSError as error:
    print(json.dumps({"failed": error.strerror, "errno": error.errno}))
else:
    print(json.dumps({"refusal": io_uring_refusal()}))
"""


@functools.cache
def why_no_seccomp_filter():
    """Why no seccomp filter here can refuse io_uring_setup to a process, or None: a fresh
    interpreter installs the filter and asks for a queue. qemu's user-mode emulator, for
    one, refuses every filter (PR_SET_SECCOMP fails with EINVAL), since a filter of the
    emulated program would also bind the emulator's own system calls."""
    if platform.machine() not in AUDIT_ARCH:
        return f"the seccomp filter knows x86_64 and aarch64, not {platform.machine()}"
    probe = subprocess.run([sys.executable, "-c", SECCOMP_PROBE,
                            str(AUDIT_ARCH[platform.machine()]), str(IO_URING_SETUP), TESTS],
                           capture_output=True, text=True, timeout=120)
    assert (probe.returncode, probe.stderr) == (0, "")
    result = json.loads(probe.stdout)
    if "failed" in result:
        return (f"no seccomp filter can be installed here (prctl {result['failed']} fails "
                f"with {errno.errorcode.get(result['errno'], result['errno'])}), so none "
                f"can refuse io_uring_setup to the module")
    if result["refusal"] != errno.EPERM:
        return (f"a seccomp filter that fails io_uring_setup with EPERM is installed, yet "
                f"the call gives {errno.errorcode.get(result['refusal'], result['refusal'])}")
    return None


# The child: sets up what its mode asks, imports the module, and reads cold rows through
# every call as the plan (a JSON file) lists them, printing the checks that failed, its
# io_uring descriptors at the end and whether its main thread could set up a queue itself.
COLD_READS_CHILD = REFUSE_IO_URING_SETUP + """
import json, os, sys, threading
mode, plan_path, tests = sys.argv[1:4]
with open(plan_path) as f:
    plan = json.load(f)
sys.path.insert(0, tests)
from support import evict_from_memory, io_uring_refusal, read_rings, reads_submitted
shards, rows_per_shard = plan["shards"], plan["rows_per_shard"]
failed = []
not_queued = []  # the reads that submitted nothing to a queue
result = {"failed": failed, "not queued": not_queued}

if mode == "seccomp filter":
    refuse_io_uring_setup(plan["audit_arch"], plan["io_uring_setup"])
import _tarnwell
if mode == "TARNWELL_IO_URING=0 set after the import":
    os.environ["TARNWELL_IO_URING"] = "0"

def check(name, good):
    if not good:
        failed.append(name)

def queued(name, call):
    before = reads_submitted()
    try:
        return call()
    finally:
        if reads_submitted() == before:
            not_queued.append(name)

def cold(paths):
    left = evict_from_memory(paths)
    check("%d pages stayed in memory" % left, left == 0)

def shard_paths(directory):
    return [os.path.join(directory, "shard_%03d.bin" % s) for s in range(shards)]

def cold_fetch(case):
    cold(shard_paths(case["store"]))
    store = _tarnwell.Store(case["store"], shards, rows_per_shard, case["width"])
    name = "fetch of %d rows of %d bytes" % (len(case["ids"]), case["width"])
    return queued(name, lambda: store.fetch(case["ids"])).hex()

if mode == "refused in another thread first":
    def first_reader():
        try:
            refuse_io_uring_setup(plan["audit_arch"], plan["io_uring_setup"])
            result["refusal in the first reader"] = io_uring_refusal()
            case = plan["first"]
            check("first reader's fetch", cold_fetch(case) == case["expected"])
        except BaseException as error:
            failed.append("first reader raised %r" % error)
    reader = threading.Thread(target=first_reader)
    reader.start()
    reader.join()

for case in plan["fetches"]:
    check("fetch of %d rows of %d bytes" % (len(case["ids"]), case["width"]),
          cold_fetch(case) == case["expected"])

for case in plan["into"]:
    cold(shard_paths(case["store"]))
    store = _tarnwell.Store(case["store"], shards, rows_per_shard, case["width"])
    part = len(case["ids"]) * case["width"]
    out = bytearray(b"\\xa5") * (part + 16)
    written = queued("fetch_into of %d bytes" % case["width"],
                     lambda: store.fetch_into(case["ids"], out))
    check("fetch_into of %d bytes" % case["width"],
          written == part and out[:part].hex() == case["expected"]
          and out[part:] == b"\\xa5" * 16)
    del store

for case in plan["views"]:
    path = shard_paths(case["store"])[0]
    cold([path])
    view = _tarnwell.View(path)
    check("read_records of %d bytes" % case["width"],
          queued("read_records of %d bytes" % case["width"],
                 lambda: view.read_records(case["ids"])).hex() == case["expected"])
    del view

# Decided once: the next requests are read the same way.
for case in plan["again"]:
    check("second fetch of %d bytes" % case["width"], cold_fetch(case) == case["expected"])

# A view whose file was cut after it was opened: a request of a record past the cut
# fails as an exact read does; records before it read.
cut = plan["cut"]
view = _tarnwell.View(cut["path"])
os.truncate(cut["path"], cut["length"])
cold([cut["path"]])
try:
    queued("read_records past the cut", lambda: view.read_records(cut["past"]))
    check("read_records past the cut raised", False)
except OSError as error:
    check("read_records past the cut raised %r" % (error.args,),
          list(error.args) == cut["error"])
check("read_records before the cut", view.read_records(cut["before"]).hex() == cut["expected"])
del view

result["rings"] = len(read_rings())
result["refusal"] = io_uring_refusal()
print(json.dumps(result))
"""


def cold_reads_plan(stores, scratch):
    """The requests of COLD_READS_CHILD and their expected bytes, as a JSON file."""
    def case(width, ids, rows=None):
        rows = rows or PlainReader(stores[width], SHARDS, ROWS_PER_SHARD, width).rows
        return {"store": stores[width], "width": width, "ids": ids, "expected": rows(ids).hex()}

    plan = {"shards": SHARDS, "rows_per_shard": ROWS_PER_SHARD, "io_uring_setup": IO_URING_SETUP,
            "audit_arch": AUDIT_ARCH.get(platform.machine(), 0),
            "first": case(WIDTHS[0], request(2, WIDTHS[0])),
            "fetches": [case(width, request(count, width))
                        for width in WIDTHS for count in SIZES],
            "into": [case(width, request(300, width)) for width in WIDTHS],
            "again": [case(width, request(17, width)) for width in WIDTHS],
            "views": []}
    for width in WIDTHS:
        shard_0 = PlainReader(stores[width], 1, ROWS_PER_SHARD, width)
        # Rows of shard 0 are the view's records; the first one is probed.
        indices = [r % ROWS_PER_SHARD for r in request(300, width)]
        plan["views"].append(case(width, indices, shard_0.rows))
    # A copy of a view's file, to be cut inside record 1000 once the view is open.
    width = WIDTHS[0]
    with open(shard_paths(stores[width])[0], "rb") as f:
        content = f.read()
    cut = os.path.join(scratch, "cut.bin")
    with open(cut, "wb") as f:
        f.write(content)
    with open(os.path.join(scratch, "cut.manifest.json"), "w") as f:
        f.write(json.dumps({"slot_bytes": width}))
    before = [3, 999, 4]
    plan["cut"] = {"path": cut, "length": 1000 * width + width // 2, "past": [3, 1500, 4],
                   "error": list(EOF_INSIDE_BUFFER), "before": before,
                   "expected": b"".join(content[i * width:(i + 1) * width]
                                        for i in before).hex()}
    path = os.path.join(scratch, "plan.json")
    with open(path, "w") as f:
        json.dump(plan, f)
    return path


# (mode, whether the child's reads go through a queue)
MODES = [
    ("seccomp filter", False),
    ("TARNWELL_IO_URING=0", False),
    ("TARNWELL_IO_URING=0 set after the import", False),
    ("refused in another thread first", False),
    ("io_uring allowed", True),
]


@pytest.mark.parametrize("mode, through_a_queue", MODES, ids=[m for m, _ in MODES])
def test_rows_from_the_disk_read_the_same_with_or_without_a_queue(cold_stores, tmp_path,
                                                                  mode, through_a_queue):
    if ("seccomp" in mode or "refused" in mode) and (reason := why_no_seccomp_filter()):
        pytest.skip(reason)
    if through_a_queue and (reason := why_no_read_queue()):
        pytest.skip(reason)
    environment = {k: v for k, v in os.environ.items() if k != "TARNWELL_IO_URING"}
    if mode == "TARNWELL_IO_URING=0":
        environment["TARNWELL_IO_URING"] = "0"
    plan = cold_reads_plan(cold_stores, str(tmp_path))
    child = subprocess.run([sys.executable, "-c", COLD_READS_CHILD, mode, plan, TESTS],
                           capture_output=True, text=True, timeout=300, env=environment)
    assert (child.returncode, child.stderr) == (0, "")
    result = json.loads(child.stdout)
    assert result["failed"] == []
    if through_a_queue:
        # One queue for the one thread that read, kept from its first read on.
        assert result["rings"] == 1
        assert result["not queued"] == []
    else:
        assert result["rings"] == 0
    # The main thread itself may set up a queue where the system lets this process have
    # one, but where the filter is its own: so what kept the module from one is the
    # filter, the variable, the earlier refusal, or the system's own refusal.
    assert result["refusal"] == (errno.EPERM if mode == "seccomp filter" else io_uring_refusal())
    if mode == "refused in another thread first":
        assert result["refusal in the first reader"] == errno.EPERM


# Every read of test_io_errors (a page of a store's file that the file system fails with
# EIO), each made twice by a Store and View opened for it, whose files thus start with no
# page in memory. Prints, by case, what each read gave: True for the stored bytes, or the
# arguments of the OSError it raised; and the entries the process's queues took.
READ_ERRORS_CHILD = """
import json, os, sys
root, tests = sys.argv[1:3]
sys.path.insert(0, tests)
import test_io_errors as cases
from support import reads_submitted
outcomes = {}
for name, reader, argument, unreadable in cases.READS:
    got = outcomes[name] = []
    for _ in range(2):
        store = cases.Store(root, cases.SHARDS, cases.ROWS_PER_SHARD, cases.WIDTH, threads=4)
        view = cases.View(os.path.join(root, cases.UNREADABLE_FILE))
        try:
            got.append(cases.READERS[reader](store, view, argument)
                       == cases.stored_bytes(reader, argument))
        except OSError as error:
            got.append(list(error.args))
        del store, view
print(json.dumps({"outcomes": outcomes, "submitted": reads_submitted()}))
"""


@pytest.mark.parametrize("mode", ["TARNWELL_IO_URING=0", "io_uring allowed"])
def test_read_errors_are_the_same_with_or_without_a_queue(unreadable_store, mode):
    if mode == "io_uring allowed" and (reason := why_no_read_queue()):
        pytest.skip(reason)
    environment = {k: v for k, v in os.environ.items() if k != "TARNWELL_IO_URING"}
    if mode == "TARNWELL_IO_URING=0":
        environment["TARNWELL_IO_URING"] = "0"
    child = subprocess.run([sys.executable, "-c", READ_ERRORS_CHILD, unreadable_store.root,
                            TESTS], capture_output=True, text=True, timeout=300,
                           env=environment)
    assert (child.returncode, child.stderr) == (0, "")
    result = json.loads(child.stdout)
    eio = [system_error_text(errno.EIO)]
    assert result["outcomes"] == {name: [eio, eio] if unreadable else [True, True]
                                  for name, _, _, unreadable in READS}
    if mode == "io_uring allowed":
        assert result["submitted"] > 0
    else:
        assert result["submitted"] == 0


def cold_fetch(stores, width, ids):
    """Store.fetch of `ids` from the store of `width`, every page of it on the disk."""
    directory = stores[width]
    assert evict_from_memory(shard_paths(directory)) == 0
    return _tarnwell.Store(directory, SHARDS, ROWS_PER_SHARD, width).fetch(ids)


def test_a_forked_child_reads_from_the_disk_through_a_queue_of_its_own(cold_stores):
    width = WIDTHS[0]
    ids = request(300, width)
    expected = PlainReader(cold_stores[width], SHARDS, ROWS_PER_SHARD, width).rows(ids)
    assert cold_fetch(cold_stores, width, ids) == expected
    queues = read_rings()
    if why_no_read_queue() is None:
        assert queues, "the parent's thread read from the disk without a queue"

    def child():
        # The first read sets the child's queue up, the second reads through it again.
        return [cold_fetch(cold_stores, width, ids) == expected for _ in range(2)]

    assert fork_and_run(child) == [True, True]
    # The child closed its copy of the parent's queue, not the parent's.
    assert read_rings() == queues
    assert cold_fetch(cold_stores, width, ids) == expected


# A store on a file system that answers each read 20 ms late, one read at a time: a
# request of all its 1,000 rows keeps the reading thread's queue full (128 reads) for
# about a second.
SLOW_SHARDS, SLOW_ROWS_PER_SHARD, SLOW_WIDTH, SLOW_DELAY_MS = 2, 500, 4096, 20
DEEP = 64  # reads in flight at the fork


def test_a_child_forked_while_another_thread_reads_from_the_disk(cold_stores, tmp_path,
                                                                 failing_fs):  # noqa: F811
    if reason := why_no_read_queue():
        pytest.skip(reason)
    backing = write_store(tmp_path / "backing", SLOW_SHARDS, SLOW_ROWS_PER_SHARD, SLOW_WIDTH)
    mount = failing_fs(backing, {}, delay_ms=SLOW_DELAY_MS)
    slow_ids = list(range(SLOW_SHARDS * SLOW_ROWS_PER_SHARD))
    slow_expected = PlainReader(backing, SLOW_SHARDS, SLOW_ROWS_PER_SHARD,
                                SLOW_WIDTH).rows(slow_ids)
    width = WIDTHS[0]
    ids = request(300, width)
    expected = PlainReader(cold_stores[width], SHARDS, ROWS_PER_SHARD, width).rows(ids)
    # This thread's queue, which the child's only thread inherits.
    assert cold_fetch(cold_stores, width, ids) == expected

    slow_store = _tarnwell.Store(mount.root, SLOW_SHARDS, SLOW_ROWS_PER_SHARD, SLOW_WIDTH)
    out = bytearray(len(slow_expected))
    outcome = {}

    def slow_reader():
        try:
            outcome["written"] = slow_store.fetch_into(slow_ids, out)
        except BaseException as error:  # fails the test below
            outcome["raised"] = error

    reader = threading.Thread(target=slow_reader)
    reader.start()
    try:
        deadline = time.monotonic() + 30
        in_flight_at_fork = 0
        while in_flight_at_fork < DEEP and reader.is_alive():
            assert time.monotonic() < deadline, "the reader's queue never filled"
            time.sleep(0.001)
            in_flight_at_fork = reads_in_flight() or 0
        forked = fork_and_run(
            lambda: [cold_fetch(cold_stores, width, ids) == expected for _ in range(2)])
    finally:
        reader.join()
    assert in_flight_at_fork >= DEEP
    assert forked == [True, True]
    assert outcome == {"written": len(slow_expected)}
    assert out == slow_expected


# A program that closes every descriptor it does not know of (as a daemon does when it
# detaches) must not take its threads' queues with them: the next read from the disk
# reads through the same queue, exact.
CLOSED_QUEUE_CHILD = """
import json, os, sys
import _tarnwell
store, shards, rows_per_shard, width, ids, expected, tests = json.loads(sys.argv[1])
sys.path.insert(0, tests)
from support import evict_from_memory, read_rings
paths = [os.path.join(store, "shard_%03d.bin" % s) for s in range(shards)]

def cold_fetch():
    evict_from_memory(paths)
    try:
        return _tarnwell.Store(store, shards, rows_per_shard, width).fetch(ids).hex() == expected
    except OSError as error:
        return repr(error)

first = cold_fetch()
queues = read_rings()
os.closerange(3, 1 << 16)
after = cold_fetch()
print(json.dumps({"first": first, "queues": len(queues), "after closing": after,
                  "same queues": read_rings() == queues}))
"""


def test_a_read_after_every_other_descriptor_was_closed_reads_through_the_same_queue(
        cold_stores):
    if reason := why_no_read_queue():
        pytest.skip(reason)
    width = WIDTHS[0]
    ids = request(300, width)
    expected = PlainReader(cold_stores[width], SHARDS, ROWS_PER_SHARD, width).rows(ids)
    arguments = [cold_stores[width], SHARDS, ROWS_PER_SHARD, width, ids, expected.hex(), TESTS]
    child = subprocess.run([sys.executable, "-c", CLOSED_QUEUE_CHILD, json.dumps(arguments)],
                           capture_output=True, text=True, timeout=5)
    assert (child.returncode, child.stderr) == (0, "")
    result = json.loads(child.stdout)
    assert result["first"] is True
    assert result["queues"] == 1
    assert result["after closing"] is True
    assert result["same queues"] is True
