"""The module's SIGBUS handler shares the signal with the rest of the process: another
library that reads a mapping of its own and handles the faults of it (by jumping out of
its handler, or by mapping a page over the fault and returning) keeps doing so for every
fault, however many; a thread that blocks every signal still reads cut rows as zeros; and
a disposition other code puts in place right before a read (the default action, an
ignored SIGBUS, Python's own handler) does not turn a cut row into the end of the
process or a hang, while a SIGBUS outside the module still goes where it went before.
Each case runs in a child process, since getting it wrong ends or hangs the process."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from support import c_compiler, row_bytes, write_store

UNDER_SANITIZER = os.environ.get("TARNWELL_TEST_SANITIZER") == "1"
TESTS = os.path.dirname(os.path.abspath(__file__))  # support.py, for the children

# A library with a guarded reader of its own mapping, as such libraries do it: its SIGBUS
# handler either jumps out of itself to the read's recovery point ("jump"), or maps a
# zero page over the faulting page and returns so the read is made again ("fix"), or
# returns having done nothing ("nothing"). A fault outside its mapping is chained to the
# disposition it displaced.
LIBRARY = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static struct sigaction displaced;
static const unsigned char* base;
static size_t size;
static int map_fd = -1;
static int mode;  /* 0: jump out, 1: map a page over the fault and return, 2: return */
static __thread sigjmp_buf* volatile recovery;
static volatile int faults_handled;

static void on_bus(int signal, siginfo_t* info, void* context) {
  const unsigned char* address = info->si_addr;
  if (info->si_code > 0 && address >= base && address < base + size) {
    ++faults_handled;
    if (mode == 0 && recovery != NULL) siglongjmp(*recovery, 1);
    if (mode == 1) {
      uintptr_t page_bytes = (uintptr_t)sysconf(_SC_PAGESIZE);
      void* page = (void*)((uintptr_t)address & ~(page_bytes - 1));
      mmap(page, page_bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    }
    return;
  }
  if (displaced.sa_flags & SA_SIGINFO) {
    displaced.sa_sigaction(signal, info, context);
  } else if (displaced.sa_handler != SIG_DFL && displaced.sa_handler != SIG_IGN) {
    displaced.sa_handler(signal);
  } else {
    sigaction(signal, &displaced, NULL);
    if (info->si_code <= 0) raise(signal);
  }
}

int library_install(int chosen_mode) {
  struct sigaction ours;
  memset(&ours, 0, sizeof ours);
  ours.sa_sigaction = on_bus;
  ours.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  mode = chosen_mode;
  return sigaction(SIGBUS, &ours, &displaced);
}

/* Maps the whole file (again, at the same address after the first time). */
int library_map(const char* path) {
  if (map_fd < 0) map_fd = open(path, O_RDONLY);
  struct stat status;
  if (map_fd < 0 || fstat(map_fd, &status) != 0) return -1;
  if (base == NULL) size = (size_t)status.st_size;
  void* at = mmap((void*)base, size, PROT_READ, MAP_SHARED | (base ? MAP_FIXED : 0), map_fd, 0);
  if (at == MAP_FAILED) return -1;
  base = at;
  return 0;
}

/* The byte at `offset`, or -1 when reading it faulted and the handler jumped out. */
int library_read(size_t offset) {
  sigjmp_buf here;
  if (sigsetjmp(here, 1) != 0) {
    recovery = NULL;
    return -1;
  }
  recovery = &here;
  int value = ((const volatile unsigned char*)base)[offset];
  recovery = NULL;
  return value;
}

int library_faults_handled(void) { return faults_handled; }
"""


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    # Built for the interpreter's own architecture, which loads it.
    compiler = c_compiler()
    if compiler is None:
        pytest.skip("no C compiler to build the other library with")
    directory = tmp_path_factory.mktemp("library")
    source = directory / "guarded.c"
    source.write_text(LIBRARY)
    built = directory / "libguarded.so"
    subprocess.run([*compiler, "-O1", "-shared", "-fPIC", "-o", str(built), str(source)],
                   check=True)
    return str(built)


WIDTH, ROWS = 100, 2000  # one shard; cut to 4,096 bytes, row 1000 lies past the cut
# A byte of the other library's file, cut to a few bytes: past the page that holds the
# cut, which reads as zeros, on pages of up to 64 KiB too.
OTHER_PAST_THE_CUT = 150_000


@pytest.fixture
def store_and_file(tmp_path):
    """A one-shard store and a separate file for the other library, each 200,000 bytes."""
    directory = write_store(tmp_path / "store", 1, ROWS, WIDTH)
    other = tmp_path / "other.bin"
    other.write_bytes(bytes(range(256)) * 800)
    return directory, str(other)


# The children send SIGBUS and rely on its default action, whatever they inherited.
PRELUDE = f"""
import ctypes, faulthandler, os, signal, sys, threading, time
sys.path.insert(0, {TESTS!r})
from support import set_default_sigbus
set_default_sigbus()
directory, other = sys.argv[1], sys.argv[2]
shard = os.path.join(directory, "shard_000.bin")
OTHER_PAST_THE_CUT = {OTHER_PAST_THE_CUT}
"""


def run_child(code, store_and_file, *args, python_args=()):
    directory, other = store_and_file
    return subprocess.run(
        [sys.executable, *python_args, "-c", PRELUDE + textwrap.dedent(code), directory, other,
         *args], capture_output=True, text=True, timeout=60)


def outputs(result):
    assert result.returncode == 0, (result.returncode, result.stderr)
    return result.stdout.split()


# --- another library's handler --------------------------------------------------------

OTHER_LIBRARY = """
library = ctypes.CDLL(sys.argv[3])
library.library_read.argtypes = [ctypes.c_size_t]
mode, order = int(sys.argv[4]), sys.argv[5]
if order == "before":
    assert library.library_install(mode) == 0
import _tarnwell
store = _tarnwell.Store(directory, 1, 2000, 100)
store.fetch([0])
if order == "after":
    assert library.library_install(mode) == 0
    time.sleep(0.01)  # past the periodic check, so any read puts the module's handler
    store.fetch([0])  # back in front of the library's
assert library.library_map(other.encode()) == 0
os.truncate(other, 4096)
os.truncate(shard, 4096)
for attempt in range(3):
    print(library.library_read(OTHER_PAST_THE_CUT))
    if mode == 1:
        assert library.library_map(other.encode()) == 0  # the page faults again
    assert store.fetch([1000, 0]) == bytes(100) + first_row, "the module's rows"
    assert store.fetch_one(1000) == bytes(100)
print("faults", library.library_faults_handled())
"""


@pytest.mark.parametrize("order", ["before", "after"])
@pytest.mark.parametrize("mode, read", [(0, "-1"), (1, "0")], ids=["jumps out", "maps a page"])
def test_another_librarys_handler_handles_every_fault_of_its_own(library, store_and_file,
                                                                  order, mode, read):
    directory, _ = store_and_file
    code = f"first_row = {row_bytes(0, WIDTH)!r}\n" + OTHER_LIBRARY
    result = run_child(code, store_and_file, library, str(mode), order)
    assert outputs(result) == [read, read, read, "faults", "3"]


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer runtime reports the fault itself")
@pytest.mark.parametrize("order", ["before", "after"])
def test_a_handler_that_returns_without_resolving_the_fault_ends_the_process(
        library, store_and_file, order):
    code = "first_row = b''\n" + OTHER_LIBRARY
    result = run_child(code, store_and_file, library, "2", order)
    assert result.returncode == -signal.SIGBUS, result.stderr
    assert result.stdout == ""


# --- a thread that blocks every signal --------------------------------------------------

BLOCKING_THREAD = """
import _tarnwell
store = _tarnwell.Store(directory, 1, 2000, 100)
first_row = store.fetch_one(0)
os.truncate(shard, 4096)
results = []

def single_rows():
    results.append(store.fetch([1000]) == bytes(100))
    results.append(store.fetch_one(1000) == bytes(100))

def many_rows():  # enough rows to check what the thread blocks at the start
    many = [1000, 0, 1999] * 100
    results.append(store.fetch(many) == (bytes(100) + first_row + bytes(100)) * 100)

def worker(read_before, reads):
    if read_before:
        store.fetch([1, 2])
    signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
    for read in reads:
        read()
    results.append(signal.SIGBUS in signal.pthread_sigmask(signal.SIG_BLOCK, []))

# A thread's first read asks what it blocks; a read of many rows asks again. (A one-row
# read within a millisecond of the thread's last read trusts that read's answer.)
for read_before, reads in ((False, (single_rows, many_rows)), (True, (many_rows, single_rows))):
    thread = threading.Thread(target=worker, args=(read_before, reads))
    thread.start()
    thread.join()
print(*results)
"""


def test_a_thread_that_blocks_every_signal_reads_cut_rows_as_zeros(store_and_file):
    result = run_child(BLOCKING_THREAD, store_and_file)
    assert outputs(result) == ["True"] * 8


# --- another disposition put in place right before a read ------------------------------

DISPOSITIONS = {
    "faulthandler.disable()": "faulthandler.disable()",
    "SIG_IGN": "signal.signal(signal.SIGBUS, signal.SIG_IGN)",
    "a Python handler": "signal.signal(signal.SIGBUS, lambda number, frame: print('handled'))",
}

CHANGED_DISPOSITION = """
import _tarnwell
store = _tarnwell.Store(directory, 1, 2000, 100)
first_row = store.fetch_one(0)  # the module's handler is in front now
os.truncate(shard, 4096)
{change}
# A read of many rows puts the handler back in front before it starts.
print(store.fetch([1000, 0] * 128) == (bytes(100) + first_row) * 128)
sys.stdout.flush()
if sys.argv[3] == "send":
    os.kill(os.getpid(), signal.SIGBUS)  # a SIGBUS outside the module
    time.sleep(0.1)
    print("survived")
elif sys.argv[3] == "fault":
    import mmap
    with open(other, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    os.truncate(other, 100)
    mapped[OTHER_PAST_THE_CUT]
    print("survived")
"""


@pytest.mark.parametrize("change", list(DISPOSITIONS))
def test_another_disposition_put_in_place_right_before_a_read(store_and_file, change):
    code = CHANGED_DISPOSITION.format(change=DISPOSITIONS[change])
    result = run_child(code, store_and_file, "none", python_args=("-X", "faulthandler"))
    assert outputs(result) == ["True"]


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer runtime reports the fault itself")
@pytest.mark.parametrize("change, outside, returncode, printed", [
    ("faulthandler.disable()", "send", -signal.SIGBUS, ["True"]),
    ("faulthandler.disable()", "fault", -signal.SIGBUS, ["True"]),
    ("SIG_IGN", "send", 0, ["True", "survived"]),
    ("SIG_IGN", "fault", -signal.SIGBUS, ["True"]),
    ("a Python handler", "send", 0, ["True", "handled", "survived"]),
    # Python's handler returns without resolving the fault: the process ends, rather
    # than making the read again for ever.
    ("a Python handler", "fault", -signal.SIGBUS, ["True"]),
])
def test_a_sigbus_outside_the_module_goes_where_it_went_before(store_and_file, change,
                                                                outside, returncode, printed):
    code = CHANGED_DISPOSITION.format(change=DISPOSITIONS[change])
    result = run_child(code, store_and_file, outside, python_args=("-X", "faulthandler"))
    assert result.returncode == returncode, result.stderr
    assert result.stdout.split() == printed
