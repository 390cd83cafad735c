"""Helpers shared by the Python tests: the sample stores and their rows, a plain reader
of a store directory, descriptor counts, the system's error text, a forked child that
reports what it returned or raised, files' pages dropped from memory with the read
queues (io_uring) that reading them back from the disk sets up, the C compiler for
programs and libraries of the interpreter under test, and whether the system enforces
an address-space limit."""

import contextlib
import ctypes
import errno
import functools
import gc
import json
import mmap
import os
import random
import shlex
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import warnings

import pytest

READ_RING_MAPPING = "anon_inode:[io_uring]"
# The system calls' numbers on x86_64 and aarch64 alike.
IO_URING_SETUP, IO_URING_ENTER = 425, 426


def open_descriptor_count():
    """The number of descriptors this process has open, counted once unreachable objects
    are collected: objects an earlier test left in a reference cycle (a caught exception's
    traceback holds the frames that held them) would otherwise close theirs whenever the
    collector happens to run, in the middle of a test that counts."""
    gc.collect()
    return len(os.listdir("/proc/self/fd")) - 1  # minus the listing's own descriptor


def read_rings(pid="self"):
    """The io_uring queues of process `pid`, by the inode of each, with the address of
    the mapping that holds its counters (the one at offset 0). A thread that has read rows
    from the disk keeps one until it ends; a queue holds no descriptor, only mappings."""
    rings = {}
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and fields[5] == READ_RING_MAPPING and int(fields[2], 16) == 0:
                rings[fields[4]] = int(fields[0].split("-")[0], 16)
    return rings


def _ring_counters(pid, address):
    """(submitted, completed): the head of the queue's submission ring (the entries the
    kernel has taken) and the tail of its completion ring. The kernel's rings begin with
    those of the submission ring and then of the completion ring, each on a cache line of
    its own (head, tail)."""
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as memory:
        memory.seek(address)
        counters = memory.read(256)
    submitted = int.from_bytes(counters[0:4], sys.byteorder)
    completed = int.from_bytes(counters[192:196], sys.byteorder)
    return submitted, completed


def reads_in_flight(pid="self"):
    """The most reads that one thread of process `pid` has in its io_uring queue: handed
    to the kernel without a completion posted yet, or being handed to it by the thread,
    inside io_uring_enter (its to_submit argument: a submission may wait in the kernel, as
    for a file system's free request slots). None while neither shows."""
    most = None
    for address in read_rings(pid).values():
        try:
            submitted, completed = _ring_counters(pid, address)
        except OSError:  # unmapped meanwhile
            continue
        taken = (submitted - completed) & 0xFFFFFFFF
        most = taken if most is None else max(most, taken)
    for thread in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{thread}/syscall") as call:
                words = call.read().split()
        except OSError:  # ended meanwhile
            continue
        if words and words[0] == str(IO_URING_ENTER):
            submitting = int(words[2], 16)
            most = submitting if most is None else max(most, submitting)
    return most


def reads_submitted(pid="self"):
    """The entries that the io_uring queues of process `pid` have handed to the kernel
    since each was set up, summed: a call that read through the calling thread's queue
    raises it. Asked of queues not in use."""
    return sum(_ring_counters(pid, address)[0] for address in read_rings(pid).values())


def io_uring_refusal():
    """None when this thread may set up an io_uring queue (one is set up and closed at
    once), else the error code with which the system refuses it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    params = (ctypes.c_ubyte * 120)()  # struct io_uring_params, zeroed
    fd = libc.syscall(ctypes.c_long(IO_URING_SETUP), ctypes.c_long(4), params)
    if fd < 0:
        return ctypes.get_errno()
    os.close(fd)
    return None


def why_no_read_queue():
    """Why no process of this machine reads through an io_uring queue (the module is built
    without liburing, or the system refuses to set one up), or None."""
    if os.environ.get("TARNWELL_TEST_WITHOUT_LIBURING"):
        return "the module under test is built without liburing: rows from the disk are read without a queue"
    refusal = io_uring_refusal()
    if refusal is None:
        return None
    return (f"io_uring_setup fails here with {errno.errorcode.get(refusal, refusal)}: rows "
            f"from the disk are read without a queue")


def _libc_for_mappings():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    return libc


def resident_pages(paths):
    """Pages of the files in memory, asked through a mapping of this function's own that
    touches none of them."""
    libc = _libc_for_mappings()
    total = 0
    for path in paths:
        size = os.path.getsize(path)
        if size == 0:
            continue
        fd = os.open(path, os.O_RDONLY)
        try:
            address = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        finally:
            os.close(fd)
        assert address not in (None, ctypes.c_void_p(-1).value), ctypes.get_errno()
        try:
            pages = (ctypes.c_ubyte * ((size + mmap.PAGESIZE - 1) // mmap.PAGESIZE))()
            assert libc.mincore(address, size, pages) == 0, ctypes.get_errno()
            total += sum(page & 1 for page in pages)
        finally:
            libc.munmap(address, size)
    return total


def evict_from_memory(paths):
    """Drops the files' pages from memory, so that the next read of them must wait for
    the disk, and returns the pages still there (0 unless a live mapping holds some, or
    the file system keeps files only in memory). Only pages written back can go, so each
    file is synced first. A Store or View made before keeps any page it has touched."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
    return resident_pages(paths)


def row_bytes(row_id, width):
    """The content the sample stores give row `row_id`: a pattern unique to the row."""
    seed = (row_id * 2654435761) & 0xFFFFFFFF
    return bytes((seed >> (8 * (i % 4)) ^ i * 7) & 0xFF for i in range(width))


def write_store(directory, shards, rows_per_shard, width, *, last_rows=None, prefix="shard_"):
    """Writes a store whose row r holds row_bytes(r); the last shard may be shorter."""
    os.makedirs(directory, exist_ok=True)
    for shard in range(shards):
        rows = rows_per_shard
        if last_rows is not None and shard == shards - 1:
            rows = last_rows
        first = shard * rows_per_shard
        with open(os.path.join(directory, f"{prefix}{shard:03d}.bin"), "wb") as f:
            f.write(b"".join(row_bytes(first + r, width) for r in range(rows)))
    return str(directory)


def patterned(length, seed=0):
    """Bytes whose value at offset i depends on i, so any misplaced byte shows."""
    pattern = bytes((i * 131 + (i >> 8) * 7 + seed) & 0xFF for i in range(65536))
    return (pattern * (length // len(pattern) + 1))[:length]


def cut_and_restore(paths, should_stop, seed, on_round=lambda: None):
    """Cuts one of `paths` and writes it back, round after round until should_stop() says
    so, and returns the rounds made; each ends with the file whole again, then calls
    on_round(). A round cuts the
    file to a length anywhere in it, or (every other round) to half, seven bytes and
    nothing in turn, then writes the content back a page at a time, so that readers meet
    the file at many lengths on its way back too. The file only ever holds a part of its
    content: no cut lengthens it, which would fill it with zeros."""
    rng = random.Random(seed)
    contents = {}
    for path in paths:
        with open(path, "rb") as f:
            contents[path] = f.read()
    rounds = 0
    while not should_stop():
        path = rng.choice(paths)
        content = contents[path]
        for size in [rng.randrange(len(content))] if rounds % 2 else [len(content) // 2, 7, 0]:
            os.truncate(path, size)
        with open(path, "r+b", buffering=0) as f:
            for at in range(0, len(content), 4096):
                assert f.write(content[at:at + 4096]) == len(content[at:at + 4096])
        rounds += 1
        on_round()
    return rounds


def system_error_text(code):
    """The text of the OSError the module raises for a system error code."""
    return f"{os.strerror(code)} (os error {code})"


class PlainReader:
    """The rows of a store directory as Python reads them: the file's bytes at the row's
    offset, zeros where the file has ended. It reads the files as they are when made."""

    def __init__(self, directory, shards, rows_per_shard, width):
        self.rows_per_shard = rows_per_shard
        self.width = width
        self.files = []
        for shard in range(shards):
            with open(os.path.join(directory, f"shard_{shard:03d}.bin"), "rb") as f:
                self.files.append(f.read())

    def row(self, row_id):
        shard, row = divmod(row_id, self.rows_per_shard)
        data = self.files[shard][row * self.width:(row + 1) * self.width]
        return data + bytes(self.width - len(data))

    def rows(self, row_ids):
        return b"".join(self.row(r) for r in row_ids)


def set_and_unblock_signals(dispositions):
    """What a child does first for each signal it is sent or relies on: puts the signal's
    disposition in place (signal.SIG_DFL, signal.default_int_handler for SIGINT, or a
    handler of its own) and unblocks it on the calling thread, whose threads started later
    inherit that. A child inherits both through fork and exec from whatever started the
    tests: a test command started with SIGINT ignored (a background job of a
    non-interactive shell, nohup, some CI runners) ignores it in every child, and a signal
    blocked there stays pending in them."""
    for signum, disposition in dispositions.items():
        signal.signal(signum, disposition)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, dispositions)


def _pool_worker_start():
    """The initializer of worker_pool's workers, which terminate() ends with SIGTERM: a
    worker that ignored it would be waited for ever."""
    set_and_unblock_signals({signal.SIGTERM: signal.SIG_DFL})


@contextlib.contextmanager
def worker_pool(context, processes):
    """A pool of `processes` workers of a multiprocessing context, for a with block. When
    the block runs through, the pool is closed and joined, which sends its workers no
    signal: a worker still starting takes SIGTERM as the test command passed it on, before
    its initializer runs, and one that ignored it would be waited for ever. When the block
    raises, or calls terminate(), the workers are ended with SIGTERM, which each takes
    once started."""
    with context.Pool(processes, _pool_worker_start) as pool:
        yield pool
        pool.close()
        pool.join()


def set_default_sigbus():
    """set_and_unblock_signals for SIGBUS's default action, for a child that relies on it,
    kept behind faulthandler's handler where faulthandler is enabled (-X faulthandler)."""
    import faulthandler
    enabled = faulthandler.is_enabled()
    faulthandler.disable()
    set_and_unblock_signals({signal.SIGBUS: signal.SIG_DFL})
    if enabled:
        faulthandler.enable()


def fork_and_run(body, *, user=None, timeout=60):
    """Runs body() in a forked child, as `user` when given, and returns what it returned
    (JSON data). A child that raises, dies or hangs (its alarm ends it) fails the test."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            # The default action ends a child stuck in a system call.
            set_and_unblock_signals({signal.SIGALRM: signal.SIG_DFL})
            signal.alarm(timeout)
            if user is not None:
                os.setgroups([])
                os.setgid(user.pw_gid)
                os.setuid(user.pw_uid)
            try:
                result = {"value": body()}
            except BaseException as error:  # reported to the parent, which fails
                result = {"raised": type(error).__name__, "args": [str(a) for a in error.args]}
            os.write(write_end, json.dumps(result).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 65536):
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    assert not os.WIFSIGNALED(status), f"child ended by signal {os.WTERMSIG(status)}"
    assert os.WEXITSTATUS(status) == 0
    result = json.loads(b"".join(chunks))
    assert "raised" not in result, result
    return result["value"]


def run_python(code, *, timeout=120, **options):
    """Runs `code` (dedented) in a fresh interpreter and returns the completed process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, **options)


def run_threads(target, arguments):
    """Runs target(*a) on a thread for each a in `arguments`, waits for all of them, and
    raises the first exception a thread raised: a thread that dies fails its test."""
    errors = []

    def guarded(*args):
        try:
            target(*args)
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=tuple(a)) for a in arguments]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


def progress_of_other_threads_during(call):
    """Runs call() with forced switching of the interpreter lock pushed far away, while a
    helper thread counts bytes from a pipe filled before the call began. The helper can
    then only take the lock while the caller gives it up of its own accord, during the
    call. Returns what call() returned and the bytes the helper counted meanwhile."""
    read_end, write_end = os.pipe()
    counted = [0]
    waiting = threading.Event()

    def helper():
        waiting.set()
        while os.read(read_end, 1):
            counted[0] += 1

    thread = threading.Thread(target=helper)
    interval = sys.getswitchinterval()
    thread.start()
    waiting.wait()
    try:
        sys.setswitchinterval(1000.0)
        os.write(write_end, b"x" * 4096)
        before = counted[0]
        result = call()
        during = counted[0] - before
    finally:
        sys.setswitchinterval(interval)
        os.close(write_end)
        thread.join()
        os.close(read_end)
    return result, during


def c_compiler():
    """The command, as a list, that compiles C for the architecture of the interpreter
    under test, or None when there is none. TARNWELL_TEST_CC names it (split as a shell
    splits it) where that interpreter is not the machine's own, as under an emulator,
    whose programs a cross compiler builds; else the system's cc."""
    command = os.environ.get("TARNWELL_TEST_CC")
    if command:
        return shlex.split(command)
    compiler = shutil.which("cc") or shutil.which("gcc")
    return [compiler] if compiler else None


ADDRESS_SPACE_PROBE = """
import mmap, resource
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), resource.RLIM_INFINITY))
try:
    mmap.mmap(-1, 256 << 20)
    print("mapped")
except OSError:
    print("refused")
"""


def needs_address_space_limit(test):
    """A test whose child lowers RLIMIT_AS: it needs a system that enforces the limit
    (the address_space_limit fixture), and a build without AddressSanitizer."""
    test = pytest.mark.usefixtures("address_space_limit")(test)
    return pytest.mark.skipif(
        os.environ.get("TARNWELL_TEST_SANITIZER") == "1",
        reason="AddressSanitizer reserves terabytes of address space, so RLIMIT_AS cannot "
        "be lowered under it")(test)


@functools.cache
def why_no_address_space_limit():
    """Why a process here cannot be held to an address-space limit, or None where it can:
    a fresh interpreter lowers RLIMIT_AS to 16 MiB past what it has mapped and asks for
    256 MiB more. qemu's user-mode emulator, for one, takes the limit and enforces none."""
    probe = subprocess.run([sys.executable, "-c", ADDRESS_SPACE_PROBE], capture_output=True,
                           text=True, timeout=120)
    assert probe.returncode == 0, probe.stderr
    if probe.stdout.split() == ["refused"]:
        return None
    return ("RLIMIT_AS is not enforced here: a process limited to 16 MiB past what it had "
            "mapped still mapped 256 MiB more, so no thread, mapping or allocation can be "
            "refused by the limit")
