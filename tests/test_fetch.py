"""Store.fetch and Store.fetch_one: results byte for byte against a plain Python reader,
argument errors, refused requests, read errors, the interpreter lock, many threads at
once, the read pool's threads and environment, and fork()."""

import multiprocessing
import os
import random
import subprocess
import sys
import threading
import warnings

import pytest

import _tarnwell
from support import (PlainReader, fork_and_run, progress_of_other_threads_during, row_bytes,
                     run_threads, worker_pool, write_store)

Store = _tarnwell.Store
UNDER_SANITIZER = os.environ.get("TARNWELL_TEST_SANITIZER") == "1"


def random_requests(total_rows, seed, sizes=(1, 2, 7, 64, 500)):
    rng = random.Random(seed)
    for n in sizes:
        request = [rng.randrange(total_rows) for _ in range(n)]
        if n > 3:
            request[2] = request[0]  # a repeat
            request[3] = total_rows - 1  # a row of the short last shard, or past its end
        yield request


@pytest.fixture
def small_store(tmp_path):
    return Store(write_store(tmp_path / "store", 2, 10, 4), 2, 10, 4)


# --- the edge cases of the class -----------------------------------------------------

def test_empty_requests_answer_empty_bytes(small_store):
    assert small_store.fetch([]) == b""
    assert small_store.fetch(()) == b""
    assert small_store.fetch(range(0)) == b""


def test_repeats_and_order_follow_the_request(small_store):
    assert small_store.fetch([3, 3]) == row_bytes(3, 4) * 2
    assert small_store.fetch([5, 0]) == row_bytes(5, 4) + row_bytes(0, 4)
    assert small_store.fetch(range(20)) == b"".join(row_bytes(r, 4) for r in range(20))
    assert small_store.fetch((19, 10, 9)) == row_bytes(19, 4) + row_bytes(10, 4) + row_bytes(9, 4)


def test_fetch_one_equals_a_fetch_of_one_for_every_row(small_store):
    for r in range(20):
        assert small_store.fetch_one(r) == small_store.fetch([r]) == row_bytes(r, 4)
    assert small_store.fetch_one(rowid=7) == row_bytes(7, 4)
    assert small_store.fetch(rowids=[7]) == row_bytes(7, 4)


def test_close_does_nothing_and_the_store_keeps_serving(small_store):
    assert small_store.close() is None
    assert small_store.fetch([1]) == row_bytes(1, 4)


def test_a_store_of_width_zero_returns_empty_bytes(tmp_path):
    store = Store(write_store(tmp_path / "store", 2, 10, 0), 2, 10, 0)
    assert store.fetch([0, 19, 5]) == b""
    assert store.fetch_one(3) == b""


def test_results_are_plain_bytes(small_store):
    assert type(small_store.fetch([1, 2])) is bytes
    assert type(small_store.fetch_one(1)) is bytes


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda s: s.fetch("12"), TypeError, "argument 'rowids': "),
        (lambda s: s.fetch([1, -1]), OverflowError, None),
        (lambda s: s.fetch([1, 2**64]), OverflowError, None),
        (lambda s: s.fetch([1.0]), TypeError, "argument 'rowids': "),
        (lambda s: s.fetch([1, None]), TypeError, "argument 'rowids': "),
        (lambda s: s.fetch(5), TypeError, "argument 'rowids': 'int' object cannot be converted to 'Sequence'"),
        (lambda s: s.fetch(r for r in [1]), TypeError,
         "argument 'rowids': 'generator' object cannot be converted to 'Sequence'"),
        (lambda s: s.fetch({1: 2}), TypeError, "argument 'rowids': 'dict' object cannot be converted to 'Sequence'"),
        (lambda s: s.fetch_one(-1), OverflowError, None),
        (lambda s: s.fetch_one(2**64), OverflowError, None),
        (lambda s: s.fetch_one(1.0), TypeError, "argument 'rowid': "),
        (lambda s: s.fetch_one(None), TypeError, "argument 'rowid': "),
        (lambda s: s.fetch(), TypeError, "Store.fetch() missing 1 required positional argument: 'rowids'"),
        (lambda s: s.fetch([1], [2]), TypeError, "Store.fetch() takes 1 positional argument but 2 were given"),
        (lambda s: s.fetch(rows=[1]), TypeError, "Store.fetch() got an unexpected keyword argument 'rows'"),
        (lambda s: s.fetch_one(), TypeError, "Store.fetch_one() missing 1 required positional argument: 'rowid'"),
        (lambda s: s.fetch_one(1, rowid=1), TypeError, "Store.fetch_one() got multiple values for argument 'rowid'"),
        # The interpreter's method descriptor refuses a foreign self first.
        (lambda s: Store.fetch(5, [1]), TypeError, None),
        (lambda s: Store.fetch_one("s", 1), TypeError, None),
    ],
)
def test_argument_errors(small_store, call, exception, message):
    with pytest.raises(exception) as caught:
        call(small_store)
    assert type(caught.value) is exception
    if message is None:
        assert not str(caught.value).startswith("argument ")
    elif message.endswith(": "):
        assert str(caught.value).startswith(message)
    else:
        assert str(caught.value) == message


def test_integer_elements_accept_bool_and_index(small_store):
    class Index:
        def __index__(self):
            return 6

    assert small_store.fetch([True, Index()]) == row_bytes(1, 4) + row_bytes(6, 4)
    assert small_store.fetch_one(Index()) == row_bytes(6, 4)


def test_methods_signatures_and_order():
    assert Store.fetch.__text_signature__ == "($self, rowids)"
    assert Store.fetch_one.__text_signature__ == "($self, rowid)"
    assert Store.fetch_into.__text_signature__ == "($self, rowids, out)"
    assert not Store.fetch.__doc__ and not Store.fetch_one.__doc__ and not Store.fetch_into.__doc__
    methods = [name for name, value in vars(Store).items()
               if callable(value) and not name.startswith("__")]
    assert methods == ["fetch", "fetch_one", "fetch_into", "close", "verify"]


# --- refused requests and read errors ------------------------------------------------

@pytest.mark.parametrize(
    "request_, message",
    [
        ([20], "row id 20 out of range (total rows 20)"),
        ([0, 19, 25, 21], "row id 25 out of range (total rows 20)"),
        ([2**64 - 1], "row id 18446744073709551615 out of range (total rows 20)"),
    ],
)
def test_row_ids_out_of_range_raise_oserror(small_store, request_, message):
    with pytest.raises(OSError) as caught:
        small_store.fetch(request_)
    assert type(caught.value) is OSError
    assert caught.value.args == (message,)
    assert caught.value.errno is None


def test_fetch_one_out_of_range(small_store):
    with pytest.raises(OSError) as caught:
        small_store.fetch_one(20)
    assert caught.value.args == ("row id 20 out of range (total rows 20)",)


def test_a_store_without_rows_per_shard_has_no_valid_row_id(tmp_path):
    store = Store(write_store(tmp_path / "store", 1, 4, 4), 1, 0, 4)
    assert store.total_rows == 0
    with pytest.raises(OSError) as caught:
        store.fetch([0])
    assert caught.value.args == ("row id 0 out of range (total rows 0)",)
    with pytest.raises(OSError):
        store.fetch_one(0)


@pytest.mark.parametrize(
    "width, request_, exception",
    [
        (2**62, [0, 0], OverflowError),   # 2**63 bytes: past a signed 64-bit count
        (2**64 - 1, [0], OverflowError),
        pytest.param(2**62, [0], MemoryError,  # representable, but no machine has it
                     marks=pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer "
                                              "allocator aborts on huge requests")),
    ],
)
def test_an_output_too_large_is_refused_before_any_work(tmp_path, width, request_, exception):
    store = Store(write_store(tmp_path / "store", 1, 4, 1), 1, 4, width)
    with pytest.raises(exception):
        store.fetch(request_)
    assert store.fetch([]) == b""


def test_a_failed_read_raises_oserror_with_the_systems_text(tmp_path):
    directory = write_store(tmp_path / "store", 3, 10, 4)
    os.remove(os.path.join(directory, "shard_001.bin"))
    os.mkdir(os.path.join(directory, "shard_001.bin"))  # opens, but every read fails
    store = Store(directory, 3, 10, 4)
    assert store.fetch([0, 29]) == row_bytes(0, 4) + row_bytes(29, 4)
    for call in (lambda: store.fetch([0, 15, 29]), lambda: store.fetch_one(10)):
        with pytest.raises(OSError) as caught:
            call()
        assert type(caught.value) is OSError
        assert caught.value.args == ("Is a directory (os error 21)",)


def test_rows_past_the_end_of_a_short_shard_are_zeros(tmp_path):
    directory = write_store(tmp_path / "store", 2, 100, 100, last_rows=45)
    store = Store(directory, 2, 100, 100)
    # Rows 145 and 146 lie past the end of the file, where the read of the page before
    # (rows 104 and 105) left its bytes in the fetch's buffers.
    got = store.fetch([104, 105, 144, 145, 146, 199])
    assert got == row_bytes(104, 100) + row_bytes(105, 100) + row_bytes(144, 100) + bytes(300)


# --- byte-exact results ---------------------------------------------------------------

WIDTHS = [7, 128, 3000, 4096, 5000]


@pytest.mark.parametrize("threads", [0, 1, 4, 32])
@pytest.mark.parametrize("width", WIDTHS)
def test_random_requests_match_a_plain_reader(tmp_path, width, threads):
    shards, rows_per_shard = 5, 23
    directory = write_store(tmp_path / "store", shards, rows_per_shard, width, last_rows=9)
    with open(os.path.join(directory, "shard_004.bin"), "ab") as f:
        f.write(b"\x01" * (width // 2))  # the last shard ends inside a row
    store = Store(directory, shards, rows_per_shard, width, threads)
    reader = PlainReader(directory, shards, rows_per_shard, width)
    for request in random_requests(shards * rows_per_shard, width * 100 + threads):
        assert store.fetch(request) == reader.rows(request)
    for r in (0, 31, 4 * rows_per_shard + 8, 4 * rows_per_shard + 9, shards * rows_per_shard - 1):
        assert store.fetch_one(r) == reader.row(r)


NO_POOL_SCRIPT = """
import os, random, sys
sys.path.insert(0, {tests!r})
import _tarnwell
from test_fetch import PlainReader, random_requests
directory, width = {directory!r}, {width}
reader = PlainReader(directory, 5, 23, width)
for threads in (0, 1, 4, 32):
    store = _tarnwell.Store(directory, 5, 23, width, threads)
    for request in random_requests(5 * 23, threads):
        assert store.fetch(request) == reader.rows(request), (threads, request)
    assert store.fetch_one(114) == reader.row(114)
names = [open(f"/proc/self/task/{{t}}/comm").read().strip() for t in os.listdir("/proc/self/task")]
assert not any(n.startswith("tarnwell-io-") for n in names), names
print("ok")
"""


@pytest.mark.parametrize("width", [128, 3000])
def test_random_requests_match_without_the_pool(tmp_path, width):
    directory = write_store(tmp_path / "store", 5, 23, width, last_rows=9)
    code = NO_POOL_SCRIPT.format(tests=os.path.dirname(__file__), directory=directory, width=width)
    env = dict(os.environ, TARNWELL_NO_POOL="1")
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


POOL_SCRIPT = """
import os, sys
import _tarnwell
sys.path.insert(0, {tests!r})
from support import row_bytes
store = _tarnwell.Store({directory!r}, 8, 10, 4, 5)
assert store.fetch_one(79) == store.fetch([79]) == row_bytes(79, 4)
# Too large to be read on the calling thread; five jobs (the store's limit): more than a
# pool of four takes.
request = list(range(0, 50, 10)) * 2000
assert store.fetch(request) == b"".join(row_bytes(r, 4) for r in request)
names = sorted(open(f"/proc/self/task/{{t}}/comm").read().strip()
               for t in os.listdir("/proc/self/task"))
print(" ".join(n for n in names if n.startswith("tarnwell-io-")))
"""


@pytest.mark.parametrize(
    "variables, workers",
    [
        ({}, 32),  # two processors here: the default is at least 32
        ({"TARNWELL_POOL_WORKERS": "4"}, 4),  # five jobs of a fetch then run on dedicated threads
        ({"TARNWELL_POOL_WORKERS": "+0006"}, 6),
        ({"TARNWELL_POOL_WORKERS": " 4"}, 32),
        ({"TARNWELL_NO_POOL": "0"}, 32),
        ({"TARNWELL_NO_POOL": "00"}, 0),
        ({"TARNWELL_NO_POOL": ""}, 32),
    ],
)
def test_pool_threads_follow_the_environment(tmp_path, variables, workers):
    if os.cpu_count() > 32:
        pytest.skip("the default pool size follows the processor count here")
    directory = write_store(tmp_path / "store", 8, 10, 4)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWELL_")}
    env.update(variables)
    result = subprocess.run(
        [sys.executable, "-c", POOL_SCRIPT.format(tests=os.path.dirname(__file__),
                                                  directory=directory)],
        env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    names = result.stdout.split()
    assert sorted(names) == sorted(f"tarnwell-io-{i}" for i in range(workers))


# --- threads ---------------------------------------------------------------------------

def test_eight_threads_fetch_from_one_store_at_once(tmp_path):
    shards, rows_per_shard, width = 16, 200, 3000
    directory = write_store(tmp_path / "store", shards, rows_per_shard, width, last_rows=150)
    store = Store(directory, shards, rows_per_shard, width, 4)
    reader = PlainReader(directory, shards, rows_per_shard, width)
    start = threading.Barrier(8, timeout=120)  # a thread that dies breaks it for the rest
    failures = []

    def fetcher(seed):
        rng = random.Random(seed)
        requests = [[rng.randrange(shards * rows_per_shard) for _ in range(rng.randrange(1, 400))]
                    for _ in range(10)]
        start.wait()
        for request in requests:
            if store.fetch(request) != reader.rows(request):
                failures.append(request)
            if store.fetch_one(request[0]) != reader.row(request[0]):
                failures.append(request[:1])

    run_threads(fetcher, [(seed,) for seed in range(8)])
    assert failures == []


def test_other_threads_run_while_a_fetch_reads(tmp_path):
    """The fetch gives up the interpreter lock while it reads: a helper that can only run
    then makes progress during it."""
    shards, rows_per_shard, width = 8, 4096, 256
    directory = write_store(tmp_path / "store", shards, rows_per_shard, width)
    store = Store(directory, shards, rows_per_shard, width, 1)
    request = list(range(shards * rows_per_shard)) * 4
    result, during = progress_of_other_threads_during(lambda: store.fetch(request))
    reader = PlainReader(directory, shards, rows_per_shard, width)
    assert result == reader.rows(range(shards * rows_per_shard)) * 4
    assert during > 0


# --- fork --------------------------------------------------------------------------------

FORK_SHAPE = (6, 50, 100)  # shards, rows per shard, width


def fetch_in_child(arguments):
    """Runs in a forked child: fetches with the Store the parent opened."""
    request, expected = arguments
    return _STORES["forked"].fetch(request) == expected and \
        _STORES["forked"].fetch_one(request[0]) == expected[:FORK_SHAPE[2]]


_STORES = {}


@pytest.fixture
def forked_store(tmp_path):
    shards, rows_per_shard, width = FORK_SHAPE
    directory = write_store(tmp_path / "store", shards, rows_per_shard, width)
    store = Store(directory, shards, rows_per_shard, width)
    reader = PlainReader(directory, shards, rows_per_shard, width)
    assert store.fetch(range(0, 300, 7)) == reader.rows(range(0, 300, 7))  # the pool exists now
    _STORES["forked"] = store
    yield store, reader
    del _STORES["forked"]


def test_fetches_work_in_a_child_of_os_fork(forked_store):
    store, reader = forked_store
    requests = list(random_requests(300, 11))

    def body():
        return (all(store.fetch(r) == reader.rows(r) for r in requests * 3)
                and store.fetch_one(299) == reader.row(299))

    assert fork_and_run(body, timeout=120) is True
    assert store.fetch([5, 250]) == reader.rows([5, 250])  # the parent's pool still serves


def test_fetches_work_in_multiprocessing_fork_children(forked_store):
    store, reader = forked_store
    work = [(request, reader.rows(request)) for request in random_requests(300, 12)] * 2
    context = multiprocessing.get_context("fork")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with worker_pool(context, 2) as pool:
            results = pool.map_async(fetch_in_child, work).get(timeout=120)
    assert results == [True] * len(work)
    assert store.fetch([7]) == reader.row(7)
