"""Reads made by a signal handler that runs inside another read's stop check, on the same
thread, while that read's rows are in flight: the handler's reads (nested, and nested two
deep) are exact, and so is the read they interrupted, which never takes their rows nor
loses its own. And a handler that forks while the rows are in flight: the child's read
ends at once with the module's own OSError, touching nothing it inherited, the child's
later reads are exact, and the parent's read is exact.

Each case runs in a child process of its own, with a time limit, so that a read that
hangs fails its test instead of the run."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from support import evict_from_memory, why_no_read_queue, write_store
from test_io_errors import failing_fs  # noqa: F401 (fixture)

FORKED_DURING_READ = "read abandoned: the process forked while the read was in flight"

KINDS = ["fetch", "fetch_into", "read_records", "read_records_into"]

# What opens the store or view and makes the read of `ids`, in the children below.
READER = textwrap.dedent("""
    import os

    import _tarnwell

    def reader(kind, root, shards, rows_per_shard, width):
        if kind.startswith("fetch"):
            source = _tarnwell.Store(root, shards, rows_per_shard, width)
        else:
            source = _tarnwell.View(os.path.join(root, "shard_000.bin"))
        if kind == "fetch":
            return lambda ids: source.fetch(ids)
        if kind == "read_records":
            return lambda ids: source.read_records(ids)
        def into(ids):
            out = bytearray(len(ids) * width)
            call = source.fetch_into if kind == "fetch_into" else source.read_records_into
            assert call(ids, out) == len(out)
            return bytes(out)
        return into

    def expected(backing, rows_per_shard, width, ids):
        rows = []
        for r in ids:
            path = os.path.join(backing, "shard_%03d.bin" % (r // rows_per_shard))
            with open(path, "rb") as f:
                rows.append(os.pread(f.fileno(), width, (r % rows_per_shard) * width))
        return b"".join(rows)
""")

NESTED_CHILD = READER + textwrap.dedent("""
    import json, random, signal, sys

    kind, root, backing = sys.argv[1:4]
    shards, rows_per_shard, width, rounds, evict = map(int, sys.argv[4:9])
    files = [os.path.join(root, "shard_%03d.bin" % s) for s in range(shards)]
    id_limit = shards * rows_per_shard if kind.startswith("fetch") else rows_per_shard
    rng = random.Random(7)
    # Per round: the handler reads twice at most, the second time from inside the first
    # read's own stop check (two deep) when the timer comes again meanwhile.
    state = {"depth": 0, "reads_left": 0, "nested": 0, "two_deep": 0, "bad": 0, "read": None}

    def handler(signum, frame):
        if state["reads_left"] == 0 or state["depth"] == 2:
            return
        state["reads_left"] -= 1
        state["depth"] += 1
        try:
            ids = [rng.randrange(id_limit) for _ in range(64)]
            if state["read"](ids) != expected(backing, rows_per_shard, width, ids):
                state["bad"] += 1
            state["nested"] += 1
            state["two_deep"] += state["depth"] == 2
        finally:
            state["depth"] -= 1

    signal.signal(signal.SIGALRM, handler)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGALRM])  # whatever was inherited
    bad_outer = 0
    for _ in range(rounds):
        if evict:
            for path in files:
                fd = os.open(path, os.O_RDONLY)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                os.close(fd)
        state["read"] = reader(kind, root, shards, rows_per_shard, width)  # fresh: no pages mapped
        state["reads_left"] = 2
        ids = [rng.randrange(id_limit) for _ in range(256)]
        signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
        try:
            got = state["read"](ids)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        bad_outer += got != expected(backing, rows_per_shard, width, ids)
    print(json.dumps({"bad_outer": bad_outer, "bad_nested": state["bad"],
                      "nested": state["nested"], "two_deep": state["two_deep"]}))
""")

FORK_CHILD = READER + textwrap.dedent("""
    import json, signal, sys, time, warnings

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
    kind, root, backing, after_fork = sys.argv[1:5]
    shards, rows_per_shard, width = map(int, sys.argv[5:8])
    read = reader(kind, root, shards, rows_per_shard, width)
    ids = list(range(rows_per_shard))[::-1]
    report_end, reporter = os.pipe()
    forked = {"pid": None, "in_child": False, "at": 0.0}

    class HandlerRaised(Exception):
        pass

    def handler(signum, frame):
        pid = os.fork()
        if pid != 0:
            forked["pid"] = pid
            return
        forked["in_child"] = True
        forked["at"] = time.monotonic()
        # A child that hangs is ended by the alarm's default action, and fails the test.
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(30)
        if after_fork == "raises":
            raise HandlerRaised()

    signal.signal(signal.SIGALRM, handler)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGALRM])  # whatever was inherited
    signal.setitimer(signal.ITIMER_REAL, 0.3)  # the rows are on their way by then
    try:
        got = read(ids)
        outcome = "completed"
    except OSError as error:
        outcome = "OSError: " + str(error)
    except HandlerRaised:
        outcome = "raised"
    if forked["in_child"]:
        ended_after = time.monotonic() - forked["at"]
        later = [5, 1, rows_per_shard - 1]
        later_exact = read(later) == expected(backing, rows_per_shard, width, later)
        os.write(reporter, json.dumps({"outcome": outcome, "ended_after": ended_after,
                                       "later_exact": later_exact}).encode())
        os._exit(0)
    os.close(reporter)
    report = os.read(report_end, 65536).decode()
    _, status = os.waitpid(forked["pid"], 0)
    print(json.dumps({"outcome": outcome,
                      "exact": got == expected(backing, rows_per_shard, width, ids),
                      "child": json.loads(report) if report else None,
                      "child_status": status}))
""")


def store_with_a_view(directory, shards, rows_per_shard, width):
    """A store written by write_store, whose first shard is also a view of rows of `width`."""
    root = write_store(directory, shards, rows_per_shard, width)
    with open(os.path.join(root, "shard_000.manifest.json"), "w") as manifest:
        json.dump({"slot_bytes": width}, manifest)
    return root


def run_child(source, arguments, *, environment=None, timeout=240):
    completed = subprocess.run([sys.executable, "-c", source, *map(str, arguments)],
                               capture_output=True, text=True, timeout=timeout,
                               env={**os.environ, **(environment or {})})
    assert completed.returncode == 0, completed.stderr
    assert completed.stderr == ""
    return json.loads(completed.stdout)


QUEUES = {
    "ring": {},
    "pool": {"TARNWELL_IO_URING": "0"},
}


def skip_without(queue):
    if queue == "ring" and (reason := why_no_read_queue()):
        pytest.skip(reason)


SHARDS, ROWS_PER_SHARD, WIDTH = 4, 4000, 128


@pytest.mark.parametrize("kind", KINDS)
def test_reads_nested_in_a_handler_during_disk_reads_are_exact(tmp_path, kind):
    skip_without("ring")
    root = store_with_a_view(tmp_path, SHARDS, ROWS_PER_SHARD, WIDTH)
    files = [os.path.join(root, f"shard_{s:03d}.bin") for s in range(SHARDS)]
    if evict_from_memory(files) != 0:
        pytest.skip("this file system keeps the store's pages in memory")
    result = run_child(NESTED_CHILD, [kind, root, root, SHARDS, ROWS_PER_SHARD, WIDTH, 100, 1])
    assert result["bad_outer"] == 0 and result["bad_nested"] == 0, result
    assert result["nested"] > 0, result  # the handler did read inside the reads


@pytest.mark.parametrize("queue", QUEUES)
@pytest.mark.parametrize("kind", KINDS)
def test_reads_nested_in_a_handler_on_a_slow_file_system_are_exact(tmp_path, failing_fs,  # noqa: F811
                                                                   kind, queue):
    skip_without(queue)
    backing = store_with_a_view(tmp_path / "backing", SHARDS, ROWS_PER_SHARD, WIDTH)
    mount = failing_fs(backing, {}, delay_ms=2)
    result = run_child(NESTED_CHILD, [kind, mount.root, backing, SHARDS, ROWS_PER_SHARD, WIDTH,
                                      6, 1], environment=QUEUES[queue])
    assert result["bad_outer"] == 0 and result["bad_nested"] == 0, result
    assert result["nested"] > 0 and result["two_deep"] > 0, result


FORK_ROWS, FORK_WIDTH = 500, 4096  # one row per page, each its own read


@pytest.mark.parametrize("after_fork", ["returns", "raises"])
@pytest.mark.parametrize("queue", QUEUES)
@pytest.mark.parametrize("kind", KINDS)
def test_a_fork_in_a_handler_ends_the_childs_read_and_leaves_the_parents(
        tmp_path, failing_fs, kind, queue, after_fork):  # noqa: F811
    skip_without(queue)
    backing = store_with_a_view(tmp_path / "backing", 1, FORK_ROWS, FORK_WIDTH)
    mount = failing_fs(backing, {}, delay_ms=40)
    result = run_child(FORK_CHILD, [kind, mount.root, backing, after_fork, 1, FORK_ROWS,
                                    FORK_WIDTH], environment=QUEUES[queue])
    assert result["outcome"] == "completed" and result["exact"], result
    assert result["child_status"] == 0, result
    child = result["child"]
    expected = "raised" if after_fork == "raises" else "OSError: " + FORKED_DURING_READ
    assert child["outcome"] == expected, result
    # It ends at the stop check the handler ran in, not after the parent's reads.
    assert child["ended_after"] < 2.0, result
    assert child["later_exact"], result
