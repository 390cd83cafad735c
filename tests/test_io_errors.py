"""Real read errors under a store and a view: one page of a shard file that the file system
cannot read. The files are served by failing_fs.py, a FUSE file system that mirrors a
directory and answers every read touching the chosen page with EIO, so the kernel itself
fails that page for every reader: pread(2) gets EIO, and a process touching the page
through a shared mapping gets SIGBUS. Pages around it read normally, through the page
cache, and may be mapped.

A view's manifest that the file system cannot read fails the view's open with that
error, not with the default record size.

A read interrupted by a signal (the file system sends the reader SIGUSR1, then answers
EINTR) raises what the signal's handler raised, on every path a read takes; a handler
that returns leaves the read's own OSError (EINTR).

Each case runs the module in a forked child (a fault that kills it fails the test, not
the run) and checks: rows outside the page come back exact; a request that touches it
raises OSError("Input/output error (os error 5)") and does so again when repeated; the
same store and view then still serve good rows; the failure was answered by the file
system; no descriptor is left open.

The tests skip where a FUSE file system cannot be mounted: not root, no FUSE in the
kernel, no /dev/fuse, no FUSE binding (scripts/setup.sh installs it), or a mount that
the kernel refuses. Every mount and server process is removed after each test, whatever
its outcome; a server that stops answering is killed, which ends any read waiting on it.
"""

import ctypes
import errno
import gc
import json
import os
import select
import signal
import subprocess
import sys
import threading

import pytest

import _tarnwell
from support import (fork_and_run, open_descriptor_count, row_bytes, set_and_unblock_signals,
                     system_error_text, write_store)
from test_faults import descriptors, raises_oserror  # noqa: F401 (fixture)

Store = _tarnwell.Store
View = _tarnwell.View

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "failing_fs.py")
MOUNT_REFUSED = 3              # failing_fs.py's exit status when the kernel refuses the mount
READY_SECONDS = 30             # for the server to mount
STOP_SECONDS = 10              # for the server to end once asked
SERVE_SECONDS = 120            # a mount's whole life: then its server is killed
MNT_DETACH = 2

# The store: shard 1 cannot read its second page, bytes 4096 .. 8191. With rows of 96
# bytes, its rows 42 .. 85 (row ids 142 .. 185) touch that page: row 42 crosses into it
# from the first page and row 85 out of it into the third. The view is shard 1's file.
SHARDS, ROWS_PER_SHARD, WIDTH = 2, 100, 96
UNREADABLE_FILE = "shard_001.bin"
UNREADABLE = (4096, 8192)
READABLE_ROWS = [0, 57, 99, 100, 141, 186, 199]
READABLE_RECORDS = [0, 41, 86, 99]


def why_fuse_cannot_mount():
    """Why this process cannot mount a FUSE file system, or None when it can."""
    if not sys.platform.startswith("linux"):
        return "FUSE mounts are tested on Linux only"
    if os.geteuid() != 0:
        return "mounting a FUSE file system needs root"
    with open("/proc/self/status") as status:
        effective = next(int(line.split()[1], 16) for line in status
                         if line.startswith("CapEff:"))
    if not effective & (1 << 21):  # CAP_SYS_ADMIN
        return "no CAP_SYS_ADMIN to mount with"
    with open("/proc/filesystems") as filesystems:
        if "fuse" not in filesystems.read().split():
            return "the kernel has no FUSE file system"
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as error:
        return f"/dev/fuse cannot be opened: {error}"
    try:
        import mfusepy  # noqa: F401 (loads libfuse, as the server will)
    except (ImportError, OSError) as error:
        return (f"no FUSE binding ({error}); scripts/setup.sh installs mfusepy and libfuse 3 "
                f"for this machine's own interpreters")
    return None


def environment_without_preload():
    """This environment without LD_PRELOAD: the processes that serve and map the files
    test the kernel, not the module, and a preloaded sanitizer would catch their SIGBUS."""
    return {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}


def is_mounted(path):
    with open("/proc/self/mountinfo") as mountinfo:
        return any(line.split()[4] == path for line in mountinfo)


class FailingMount:
    """A failing_fs.py process and its mount. stop() removes both; it is always called."""

    def __init__(self, backing, mountpoint, bad_ranges, scratch, delay_ms=0, direct=False):
        self.root = mountpoint
        self.failed_reads_log = os.path.join(scratch, "failed_reads.log")
        self.stderr_path = os.path.join(scratch, "server.stderr")
        open(self.failed_reads_log, "w").close()
        os.mkdir(mountpoint)
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                [sys.executable, SERVER, backing, mountpoint, json.dumps(bad_ranges),
                 self.failed_reads_log, str(delay_ms)] + (["direct"] if direct else []),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                env=environment_without_preload())
        # Killing the server aborts its connection, so a read stuck on it ends (ENOTCONN)
        # and the test fails instead of hanging.
        self.watchdog = threading.Timer(SERVE_SECONDS, self.process.kill)
        self.watchdog.daemon = True
        self.watchdog.start()

    def stderr(self):
        with open(self.stderr_path, errors="replace") as stderr:
            return stderr.read()

    def wait_until_mounted(self):
        readable, _, _ = select.select([self.process.stdout], [], [], READY_SECONDS)
        if not readable:
            pytest.fail(f"failing_fs.py did not mount in {READY_SECONDS} s: {self.stderr()}")
        if self.process.stdout.readline() == b"ready\n":
            return
        status = self.process.wait(timeout=STOP_SECONDS)  # it is ending: its output ended
        if status == MOUNT_REFUSED:
            pytest.skip(f"the kernel refused the FUSE mount: {self.stderr().strip()}")
        pytest.fail(f"failing_fs.py did not mount (status {status}): {self.stderr()}")

    def failed_reads(self):
        """(file, offset, size) of every read the file system failed so far."""
        with open(self.failed_reads_log) as log:
            return [(name, int(offset), int(size))
                    for name, offset, size in (line.split() for line in log)]

    def stop(self):
        self.watchdog.cancel()
        # Detached first, so that the mount goes even while a file on it is still open.
        libc = ctypes.CDLL(None, use_errno=True)
        libc.umount2(self.root.encode(), MNT_DETACH)  # fails harmlessly when not mounted
        self.process.terminate()
        try:
            self.process.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=STOP_SECONDS)
        self.process.stdout.close()
        assert not is_mounted(self.root)
        os.rmdir(self.root)


@pytest.fixture
def failing_fs(tmp_path):
    """mount(backing_dir, {file: [(start, end), ...]}, delay_ms=0, direct=False) mounts
    backing_dir through failing_fs.py, failing reads of those byte ranges (or interrupting
    them, for a range (start, end, signal name)), answering every read delay_ms late and,
    when direct, serving every read itself (the files cannot be mapped), and returns its
    FailingMount."""
    reason = why_fuse_cannot_mount()
    if reason is not None:
        pytest.skip(reason)
    mounts = []

    def mount(backing, bad_ranges, delay_ms=0, direct=False):
        scratch = tmp_path / f"server{len(mounts)}"
        scratch.mkdir()
        mounts.append(FailingMount(str(backing), str(tmp_path / f"mnt{len(mounts)}"),
                                   bad_ranges, str(scratch), delay_ms, direct))
        mounts[-1].wait_until_mounted()
        return mounts[-1]

    yield mount
    failures = []
    for mounted in reversed(mounts):
        try:
            mounted.stop()
        except Exception as error:  # the others are still stopped, then the test fails
            failures.append(error)
    assert not failures, failures


@pytest.fixture
def unreadable_store(tmp_path, failing_fs):
    """The store and view files, mounted with UNREADABLE failing in shard 1."""
    backing = write_store(tmp_path / "backing", SHARDS, ROWS_PER_SHARD, WIDTH)
    with open(os.path.join(backing, "shard_001.manifest.json"), "w") as manifest:
        manifest.write(json.dumps({"slot_bytes": WIDTH}))
    return failing_fs(backing, {UNREADABLE_FILE: [UNREADABLE]})


def failures_in_unreadable_page(mount):
    return [(name, offset, size) for name, offset, size in mount.failed_reads()
            if name == UNREADABLE_FILE and offset < UNREADABLE[1]
            and UNREADABLE[0] < offset + size]


# --- the fault itself, as any reader of the file meets it -------------------------------

MAP_AND_TOUCH = """
import mmap, sys
with open(sys.argv[1], "rb") as f:
    mapped = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)  # shared, read-only
    sys.stdout.write(mapped[int(sys.argv[2]):int(sys.argv[2]) + 8].hex())
"""


@pytest.mark.parametrize("offset, readable", [(0, True), (4000, True), (4096, False),
                                              (8100, False), (8192, True)],
                         ids=["first page", "end of first page", "unreadable page",
                              "end of unreadable page", "third page"])
def test_the_unreadable_page_fails_every_reader_of_the_file(unreadable_store, offset,
                                                            readable):
    path = os.path.join(unreadable_store.root, UNREADABLE_FILE)
    content = stored_bytes("read_records", list(range(ROWS_PER_SHARD)))
    fd = os.open(path, os.O_RDONLY)
    try:
        if readable:
            assert os.pread(fd, 8, offset) == content[offset:offset + 8]
        else:
            with pytest.raises(OSError) as caught:
                os.pread(fd, 8, offset)
            assert caught.value.errno == errno.EIO
    finally:
        os.close(fd)
    # Touching the page through a shared mapping, with no handler installed.
    touched = subprocess.run([sys.executable, "-c", MAP_AND_TOUCH, path, str(offset)],
                             capture_output=True, text=True, timeout=60,
                             env=environment_without_preload())
    if readable:
        assert (touched.returncode, touched.stdout) == (0, content[offset:offset + 8].hex())
    else:
        assert touched.returncode == -signal.SIGBUS, touched.stderr
        assert failures_in_unreadable_page(unreadable_store)


# --- the module's reads ------------------------------------------------------------------

def read_into(call, items):
    """call(items, out) into a buffer of a byte pattern with 16 bytes more than the result
    needs, which the call must leave as they are, also when it fails. Returns the bytes
    it wrote."""
    out = bytearray(b"\xa5") * (WIDTH * len(items) + 16)
    try:
        written = call(items, out)
    finally:
        assert out[WIDTH * len(items):] == b"\xa5" * 16, "bytes past the result written"
    return bytes(out[:written])


READERS = {
    "fetch": lambda store, view, argument: store.fetch(argument),
    "fetch_one": lambda store, view, argument: store.fetch_one(argument),
    "fetch_into": lambda store, view, argument: read_into(store.fetch_into, argument),
    "read_record": lambda store, view, argument: view.read_record(argument),
    "read_records": lambda store, view, argument: view.read_records(argument),
    "read_records_into": lambda store, view, argument: read_into(view.read_records_into,
                                                                 argument),
}


def stored_bytes(reader, argument):
    """What the files hold for the read: store rows by row id, view records by index
    (record i of the view is row ROWS_PER_SHARD + i)."""
    items = argument if isinstance(argument, list) else [argument]
    first = ROWS_PER_SHARD if reader.startswith("read_record") else 0
    return b"".join(row_bytes(first + item, WIDTH) for item in items)


READS = [
    # (case, reader, argument, touches the unreadable page)
    ("rows around the page", "fetch", [0, 99, 100, 141, 186, 199, 57], False),
    ("the rows next to the page", "fetch", [186, 141], False),
    ("a row inside the page", "fetch", [160], True),
    ("a row crossing into the page", "fetch", [142], True),
    ("a row crossing out of the page", "fetch", [185], True),
    ("one unreadable row among good ones", "fetch", [0, 199, 170, 99, 141], True),
    ("many rows over several jobs", "fetch",
     list(range(0, 100)) + list(range(100, 142)) + list(range(186, 200)), False),
    ("many rows over several jobs, one unreadable", "fetch",
     list(range(0, 100)) + list(range(186, 200)) + [150] + list(range(100, 142)), True),
    ("one row before the page", "fetch_one", 141, False),
    ("one row crossing into the page", "fetch_one", 142, True),
    ("a record before the page", "read_record", 41, False),
    ("a record crossing into the page", "read_record", 42, True),
    ("a record crossing out of the page", "read_record", 85, True),
    ("a record after the page", "read_record", 86, False),
    ("records around the page", "read_records", [99, 0, 86, 41, 41], False),
    ("records, one inside the page", "read_records", [99, 0, 60, 41], True),
    ("many records", "read_records", list(range(0, 42)) + list(range(86, 100)) * 4, False),
    ("many records, one unreadable", "read_records",
     list(range(86, 100)) * 4 + list(range(0, 42)) + [63], True),
    ("rows around the page, into a buffer", "fetch_into", [0, 99, 100, 141, 186, 199, 57],
     False),
    ("one unreadable row among good ones, into a buffer", "fetch_into", [0, 199, 170, 99, 141],
     True),
    ("many rows over several jobs, one unreadable, into a buffer", "fetch_into",
     list(range(0, 100)) + list(range(186, 200)) + [150] + list(range(100, 142)), True),
    ("records around the page, into a buffer", "read_records_into", [99, 0, 86, 41, 41],
     False),
    ("records, one inside the page, into a buffer", "read_records_into", [99, 0, 60, 41], True),
    ("many records, one unreadable, into a buffer", "read_records_into",
     list(range(86, 100)) * 4 + list(range(0, 42)) + [63], True),
]


@pytest.mark.parametrize("reader, argument, unreadable",
                         [case[1:] for case in READS], ids=[case[0] for case in READS])
def test_reads_fail_exactly_where_the_file_cannot_be_read(unreadable_store, descriptors,
                                                          reader, argument, unreadable):
    root = unreadable_store.root
    want = stored_bytes(reader, argument)

    def body():
        before = open_descriptor_count()
        store = Store(root, SHARDS, ROWS_PER_SHARD, WIDTH, threads=4)
        view = View(os.path.join(root, UNREADABLE_FILE))
        assert (view.len(), view.slot_bytes()) == (ROWS_PER_SHARD, WIDTH)

        def read():
            return READERS[reader](store, view, argument)

        # Twice: a page that failed must fail again, not come back as zeros or old bytes.
        for _ in range(2):
            if unreadable:
                raises_oserror(read, errno.EIO)
            else:
                assert read() == want
        assert store.fetch(READABLE_ROWS) == stored_bytes("fetch", READABLE_ROWS)
        assert view.read_records(READABLE_RECORDS) == stored_bytes("read_records",
                                                                   READABLE_RECORDS)
        del store, view
        gc.collect()  # a caught error's traceback holds them in a cycle through its frames
        return open_descriptor_count() - before

    assert fork_and_run(body, timeout=60) == 0
    if unreadable:
        # The error is the file system's answer, not one the module made up.
        assert failures_in_unreadable_page(unreadable_store)


# --- a manifest that cannot be read ------------------------------------------------------

def test_a_manifest_the_file_system_cannot_read_fails_the_open(tmp_path, descriptors,
                                                               failing_fs):
    # `descriptors` comes first, so that the mount and its server are gone before it
    # counts the descriptors left open.
    backing = tmp_path / "views"
    backing.mkdir()
    content = b"".join(row_bytes(r, 64) for r in range(40))
    for name in ("broken", "sound"):
        (backing / f"{name}.bin").write_bytes(content)
        (backing / f"{name}.manifest.json").write_text('{"slot_bytes": 64}')
    mount = failing_fs(backing, {"broken.manifest.json": [[0, 4096]]})

    def body():
        before = open_descriptor_count()
        outcome = {}
        try:
            View(os.path.join(mount.root, "broken.bin"))
            outcome["broken"] = "opened"
        except OSError as error:
            outcome["broken"] = [type(error).__name__] + list(error.args)
        view = View(os.path.join(mount.root, "sound.bin"))
        outcome["sound"] = [view.slot_bytes(), view.len(), view.read_record(39).hex()]
        del view
        outcome["descriptors"] = open_descriptor_count() - before
        return outcome

    assert fork_and_run(body, timeout=60) == {
        "broken": ["OSError", system_error_text(errno.EIO)],
        "sound": [64, 40, row_bytes(39, 64).hex()],
        "descriptors": 0,
    }
    # The error is the file system's answer to reading the manifest.
    assert {name for name, _, _ in mount.failed_reads()} == {"broken.manifest.json"}


# --- a read interrupted by a signal ------------------------------------------------------

INTERRUPTED_READS = [
    # (case, reader, argument): each touches the interrupted page of shard 1
    ("a small fetch on the calling thread", "fetch", [0, 199, 160]),
    ("a small fetch starting in the page", "fetch", [160, 0]),
    ("one row", "fetch_one", 160),
    ("a large fetch over several jobs", "fetch", list(range(200)) * 50),
    ("one record", "read_record", 60),
    ("a few records", "read_records", [0, 60]),
    ("many records over several jobs", "read_records", list(range(100)) * 100),
    ("a small fetch into a buffer", "fetch_into", [0, 199, 160]),
    ("a large fetch over several jobs into a buffer", "fetch_into", list(range(200)) * 50),
    ("a few records into a buffer", "read_records_into", [0, 60]),
    ("many records over several jobs into a buffer", "read_records_into",
     list(range(100)) * 100),
]


@pytest.mark.parametrize("handler_raises", [True, False], ids=["handler raises",
                                                               "handler returns"])
@pytest.mark.parametrize("reader, argument", [case[1:] for case in INTERRUPTED_READS],
                         ids=[case[0] for case in INTERRUPTED_READS])
def test_a_read_interrupted_by_a_signal_raises_what_its_handler_raised(
        tmp_path, failing_fs, reader, argument, handler_raises):
    # The file system answers every read of shard 1's second page with EINTR after sending
    # the reading process SIGUSR1, as a read is interrupted by a signal while it waits.
    # The files are read through the file system alone (no page cache, no mapping), so
    # every read of the page is interrupted.
    backing = write_store(tmp_path / "backing", SHARDS, ROWS_PER_SHARD, WIDTH)
    with open(os.path.join(backing, "shard_001.manifest.json"), "w") as manifest:
        manifest.write(json.dumps({"slot_bytes": WIDTH}))
    mount = failing_fs(backing, {UNREADABLE_FILE: [[*UNREADABLE, "SIGUSR1"]]}, direct=True)

    def body():
        class HandlerRaised(Exception):
            pass

        def handler(signum, frame):
            if handler_raises:
                raise HandlerRaised(signum)

        set_and_unblock_signals({signal.SIGUSR1: handler})
        store = Store(mount.root, SHARDS, ROWS_PER_SHARD, WIDTH, threads=4)
        view = View(os.path.join(mount.root, UNREADABLE_FILE))
        try:
            try:
                READERS[reader](store, view, argument)
                outcome = "returned"
            except BaseException as error:  # what the call itself raised
                outcome = [type(error).__name__, *map(str, error.args)]
        except HandlerRaised:
            # Raised by the handler only after the call had ended with an error of its own.
            outcome = "the handler's exception came after the call's"
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        usable = (store.fetch(READABLE_ROWS) == stored_bytes("fetch", READABLE_ROWS) and
                  view.read_records(READABLE_RECORDS) == stored_bytes("read_records",
                                                                      READABLE_RECORDS))
        return {"outcome": outcome, "usable": usable}

    expected = (["HandlerRaised", str(int(signal.SIGUSR1))] if handler_raises
                else ["OSError", system_error_text(errno.EINTR)])
    assert fork_and_run(body, timeout=60) == {"outcome": expected, "usable": True}
    assert failures_in_unreadable_page(mount)
