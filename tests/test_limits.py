"""The module at the limits of its process, each case in a fresh interpreter of its own:
fewer descriptors than a store has shards (RLIMIT_NOFILE), threads that cannot be created
(RLIMIT_AS too low for a thread's stack), and memory refused for a huge request or a key
file (RLIMIT_AS). Each ends in a clean exception, leaves nothing open, and the module serves
again once the limit is lifted. The same limit on threads shows that requests whose rows
come from the disk start no thread beyond the pool's workers."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from support import needs_address_space_limit, row_bytes, write_store

# Helpers every child script starts with.
PRELUDE = '''
import json, os, resource, sys
import _tarnwell

INFINITY = resource.RLIM_INFINITY

def descriptors():
    return len(os.listdir("/proc/self/fd")) - 1

def status_bytes(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

def address_space():
    return status_bytes("VmSize")

def resident():
    return status_bytes("VmRSS")

def limit_address_space(extra):
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + extra, INFINITY))

def lift_address_space_limit():
    resource.setrlimit(resource.RLIMIT_AS, (INFINITY, INFINITY))

def pool_threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            # A thread that ended after the listing, such as a job's own thread just
            # joined: the system unlists it a little after the join returns.
            continue
    return sorted(name for name in names if name.startswith("tarnwell-io-"))

def outcome(call):
    """"ok", or the exception as [class name, derives from Exception, *args]."""
    try:
        call()
        return "ok"
    except BaseException as error:
        return [type(error).__name__, isinstance(error, Exception), *map(str, error.args)]

def row_bytes(row_id, width):
    seed = (row_id * 2654435761) & 0xFFFFFFFF
    return bytes((seed >> (8 * (i % 4)) ^ i * 7) & 0xFF for i in range(width))

result = {}
'''


def run_child(script, tmp_path, *, env=None, stack_kib=None):
    """Runs PRELUDE + script in a fresh interpreter and returns its `result` dict. With
    `stack_kib`, the interpreter starts under that stack limit, which is also the stack
    size of every thread it creates."""
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("TARNWELL_POOL_WORKERS", "TARNWELL_NO_POOL")}
    environment.update(env or {})
    source = PRELUDE + textwrap.dedent(script) + "\nprint(json.dumps(result))\n"
    command = [sys.executable, "-c", source]
    if stack_kib is not None:
        # Set by a shell before the interpreter starts: the C library reads it only then.
        command = ["/bin/sh", "-c", f'ulimit -s {stack_kib} && exec "$0" "$@"'] + command
    completed = subprocess.run(command, cwd=tmp_path, env=environment, capture_output=True,
                               text=True, timeout=180)
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.splitlines()[-1])


def rows_hex(row_ids, width):
    return b"".join(row_bytes(r, width) for r in row_ids).hex()


# --- descriptors ---------------------------------------------------------------------------

def test_fewer_descriptors_than_shards(tmp_path):
    shards = 300
    directory = write_store(tmp_path / "store", shards, 2, 8)
    view_path = os.path.join(directory, "shard_000.bin")
    keys_path = tmp_path / "keys.txt"
    keys_path.write_text("5\n6\n")
    result = run_child(f'''
        import resource
        directory, shards = {directory!r}, {shards}
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        before = descriptors()
        # Room for about a third of the shards.
        resource.setrlimit(resource.RLIMIT_NOFILE, (before + shards // 3, hard))
        result["store"] = outcome(lambda: _tarnwell.Store(directory, shards, 2, 8))
        # Not one descriptor left: the lowest free one is at the limit.
        spare = os.dup(0)
        os.close(spare)
        resource.setrlimit(resource.RLIMIT_NOFILE, (spare, hard))
        result["view"] = outcome(lambda: _tarnwell.View({view_path!r}))
        result["keys"] = outcome(lambda: _tarnwell.read_keys({str(keys_path)!r}))
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        result["left_open"] = descriptors() - before

        store = _tarnwell.Store(directory, shards, 2, 8)
        result["open_with_store"] = descriptors() - before
        # A store that is open needs no descriptor to fetch: lower the limit under it.
        resource.setrlimit(resource.RLIMIT_NOFILE, (spare, hard))
        request = list(range(2 * shards - 1, -1, -7))
        result["fetched_at_the_limit"] = store.fetch(request).hex()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        result["request"] = request
        result["keys_after"] = _tarnwell.read_keys({str(keys_path)!r})
        del store
        result["left_open_after"] = descriptors() - before
    ''', tmp_path)
    too_many = ["OSError", True, "Too many open files (os error 24)"]
    assert result["store"] == too_many
    assert result["view"] == too_many
    assert result["keys"] == too_many
    assert result["left_open"] == 0
    assert result["open_with_store"] == shards
    assert result["fetched_at_the_limit"] == rows_hex(result["request"], 8)
    assert result["keys_after"] == [5, 6]
    assert result["left_open_after"] == 0


# --- threads -------------------------------------------------------------------------------

THREAD_STACK_KIB = 8192  # the stack of every thread the module starts, in these children


@needs_address_space_limit
def test_no_thread_can_be_created(tmp_path):
    directory = write_store(tmp_path / "store", 4, 50, 32)
    view_dir = tmp_path / "view"
    view_dir.mkdir()
    (view_dir / "v.bin").write_bytes(b"".join(row_bytes(r, 32) for r in range(50)))
    (view_dir / "v.manifest.json").write_text('{"slot_bytes": 32}')
    # Large enough for read_keys to parse it on a helper thread when it can start one.
    keys = [k % 200 for k in range(150_000)]
    (tmp_path / "keys.txt").write_text("".join(f"{k}\n" for k in keys))
    result = run_child(f'''
        store = _tarnwell.Store({directory!r}, 4, 50, 32, threads=4)
        view = _tarnwell.View({str(view_dir / "v.bin")!r})
        # Too large to be read on the calling thread: these go to the pool.
        large_request = [0, 60, 199] * 3000
        large_records = [1, 2, 3, 4, 5] * 2000
        before = descriptors()
        # Less room than one thread's stack: the first worker of the pool cannot start.
        limit_address_space(4 << 20)
        result["fetch"] = outcome(lambda: store.fetch(large_request))
        result["fetch_again"] = outcome(lambda: store.fetch(large_request))
        result["read_records"] = outcome(lambda: view.read_records(large_records))
        # Small requests are read on the calling thread: they need no thread at all.
        result["small_fetch"] = store.fetch([0, 60, 199]).hex()
        result["fetch_one"] = store.fetch_one(3).hex()
        result["small_records"] = view.read_records([1, 2, 3, 4, 5]).hex()
        result["keys"] = outcome(lambda: _tarnwell.read_keys("keys.txt"))
        keys = _tarnwell.read_keys("keys.txt")
        result["keys_sum"] = [len(keys), sum(keys)]
        del keys
        lift_address_space_limit()
        result["pool_threads"] = pool_threads()
        request = list(range(199, -1, -3)) * 130
        result["request"] = request
        result["fetched"] = store.fetch(request).hex()
        result["fetched_one"] = store.fetch_one(150).hex()
        result["records"] = view.read_records(list(range(49, -1, -1)) * 200).hex()
        result["pool_threads_after"] = pool_threads()
        result["left_open"] = descriptors() - before
    ''', tmp_path, env={"TARNWELL_POOL_WORKERS": "4"}, stack_kib=THREAD_STACK_KIB)
    spawn_failed = result["fetch"]
    assert spawn_failed[:2] == ["InternalFault", False]  # derives from BaseException only
    assert spawn_failed[2].startswith("failed to spawn thread: ")
    assert len(spawn_failed[2]) > len("failed to spawn thread: ")
    assert result["fetch_again"] == spawn_failed
    assert result["read_records"] == spawn_failed
    assert result["small_fetch"] == rows_hex([0, 60, 199], 32)
    assert result["fetch_one"] == rows_hex([3], 32)
    assert result["small_records"] == rows_hex([1, 2, 3, 4, 5], 32)
    # The key reader parses on the calling thread when it cannot start a helper.
    assert result["keys"] == "ok"
    assert result["keys_sum"] == [len(keys), sum(keys)]
    # No worker is left of the starts that failed; the first large call once threads can
    # be created again starts the pool.
    assert result["pool_threads"] == []
    assert result["fetched"] == rows_hex(result["request"], 32)
    assert result["fetched_one"] == rows_hex([150], 32)
    assert result["records"] == rows_hex(list(range(49, -1, -1)) * 200, 32)
    assert result["pool_threads_after"] == [f"tarnwell-io-{i}" for i in range(4)]
    assert result["left_open"] == 0


@needs_address_space_limit
def test_a_pool_start_that_fails_midway_ends_the_workers_it_started(tmp_path):
    directory = write_store(tmp_path / "store", 4, 50, 32)
    result = run_child(f'''
        # Two jobs a large request, whatever the processor count.
        store = _tarnwell.Store({directory!r}, 4, 50, 32, threads=2)
        request = [0, 60, 199] * 3000  # too large for the calling thread
        result["request"] = request
        expected = b"".join(row_bytes(r, 32) for r in request)

        def fetch_exactly():
            if store.fetch(request) != expected:
                raise AssertionError("wrong bytes")

        # Room for three threads' stacks: the pool of eight starts three workers, and its
        # fourth cannot start. The three must end, leaving their room to the two threads
        # the call then starts for its jobs.
        limit_address_space(3 * (8 << 20) + (4 << 20))
        result["fetched"] = outcome(fetch_exactly)
        result["pool_threads"] = pool_threads()
        lift_address_space_limit()
        result["fetched_after"] = store.fetch(request).hex()
        result["pool_threads_after"] = pool_threads()
    ''', tmp_path, env={"TARNWELL_POOL_WORKERS": "8"}, stack_kib=THREAD_STACK_KIB)
    assert result["fetched"] == "ok"
    assert result["pool_threads"] == []
    assert result["fetched_after"] == rows_hex(result["request"], 32)
    assert result["pool_threads_after"] == [f"tarnwell-io-{i}" for i in range(8)]


@needs_address_space_limit
def test_a_pool_that_exists_keeps_serving_when_no_more_threads_can_be_created(tmp_path):
    directory = write_store(tmp_path / "store", 8, 10, 16)
    result = run_child(f'''
        small = _tarnwell.Store({directory!r}, 8, 10, 16, threads=1)
        large = _tarnwell.Store({directory!r}, 8, 10, 16, threads=8)
        # Too large to be read on the calling thread.
        request = list(range(79, -1, -1)) * 110
        small.fetch(request)  # creates the pool of 1 worker
        limit_address_space(2 << 20)
        result["pooled"] = small.fetch(request).hex()
        # A job per processor, at least two, is more than the pool's one worker: the
        # jobs get threads of their own.
        result["dedicated"] = outcome(lambda: large.fetch(request))
        result["pooled_again"] = small.fetch(request).hex()
        lift_address_space_limit()
        result["dedicated_after"] = large.fetch(request).hex()
        result["pool_threads"] = pool_threads()
        result["request"] = request
    ''', tmp_path, env={"TARNWELL_POOL_WORKERS": "1"}, stack_kib=THREAD_STACK_KIB)
    expected = rows_hex(result["request"], 16)
    assert result["pooled"] == expected
    assert result["dedicated"][:2] == ["InternalFault", False]
    assert result["dedicated"][2].startswith("failed to spawn thread: ")
    assert result["pooled_again"] == expected
    assert result["dedicated_after"] == expected
    assert result["pool_threads"] == ["tarnwell-io-0"]


# --- memory --------------------------------------------------------------------------------

@needs_address_space_limit
@pytest.mark.parametrize("pool", ["pool", "no pool"])
def test_memory_refused_for_a_huge_request_raises_memory_error(tmp_path, pool):
    directory = write_store(tmp_path / "store", 2, 100, 64)
    wide = write_store(tmp_path / "wide", 1, 4, 1 << 20, last_rows=1)
    view_dir = tmp_path / "view"
    view_dir.mkdir()
    (view_dir / "v.bin").write_bytes(bytes(1 << 20))
    (view_dir / "v.manifest.json").write_text(f'{{"slot_bytes": {1 << 20}}}')
    # Every large block is mapped on its own and unmapped when freed, so that the room
    # left under a limit is what the budgets below say, whatever ran before.
    # One arena: the reserve of a thread's arena would otherwise serve as extra room.
    environment = {
        "GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=131072:glibc.malloc.arena_max=1"}
    if pool == "no pool":
        environment["TARNWELL_NO_POOL"] = "1"
    positional_dir = tmp_path / "positional"
    positional_dir.mkdir()
    for shard in range(2):
        (positional_dir / f"shard_{shard:03d}.bin").write_bytes(b"")
    result = run_child(f'''
        n = 4 << 20
        store = _tarnwell.Store({directory!r}, 2, 100, 64)
        # One job each, so that no case needs more than one thread's stack.
        narrow = _tarnwell.Store({directory!r}, 2, 100, 1, threads=1)
        # Its files are empty when it opens, so nothing of them is mapped: every row is
        # read positionally, filled in after the open.
        positional = _tarnwell.Store({str(positional_dir)!r}, 2, 100, 1, threads=1)
        for shard in range(2):
            name = f"shard_{{shard:03d}}.bin"
            with open(os.path.join({directory!r}, name), "rb") as source:
                with open(os.path.join({str(positional_dir)!r}, name), "r+b") as target:
                    target.write(source.read())
        wide = _tarnwell.Store({wide!r}, 1, 4, 1 << 20)
        view = _tarnwell.View({str(view_dir / "v.bin")!r})
        # Too large for the calling thread: the pool, when there is one, exists from here.
        store.fetch(list(range(200)) * 50)
        ones = [1] * n  # 4 Mi row ids of one shard, in order
        expected_ones = row_bytes(0, 64)[1:2] * n
        before = descriptors()

        def fetch_ones(source):
            if source.fetch(ones) != expected_ones:
                raise AssertionError("wrong bytes")

        def refused_requests():
            result = {{}}
            limit_address_space(64 << 20)
            # The result alone is larger than what is left.
            result["output"] = outcome(lambda: wide.fetch([0] * 128))
            result["records"] = outcome(lambda: view.read_records([0] * 128))
            result["rowids"] = outcome(lambda: _tarnwell.rowids_for_seq(ones, 1))
            lift_address_space_limit()

            # The row ids (8 bytes each), the result (1 byte each) and one job's thread
            # fit. Mapped rows need nothing more; rows read positionally need a list of
            # the block of rows a job has claimed (24 bytes a row, 64 Ki rows of 1 byte),
            # which fits too.
            limit_address_space(12 * n)
            result["mapped"] = outcome(lambda: fetch_ones(narrow))
            result["positional"] = outcome(lambda: fetch_ones(positional))
            lift_address_space_limit()
            return result

        result.update(refused_requests())
        # Leaked memory would grow with every round; what the allocator keeps for reuse
        # does not. That memory may also let a later round's request through.
        later = [refused_requests()]
        resident_before = resident()
        later += [refused_requests() for _ in range(4)]
        result["later"] = sorted({{str(value) for round in later for value in round.values()}})
        result["resident_grew_mib"] = (resident() - resident_before) >> 20
        result["left_open"] = descriptors() - before
        request = list(range(199, -1, -1))
        result["request"] = request
        result["after"] = store.fetch(request).hex()
        result["after_narrow"] = narrow.fetch(ones[:1000] + [0, 150]).hex()
        result["after_positional"] = positional.fetch(ones[:1000] + [0, 150]).hex()
        result["after_wide"] = len(wide.fetch([0] * 128))
    ''', tmp_path, env=environment, stack_kib=THREAD_STACK_KIB)
    no_memory = ["MemoryError", True]
    for case in ("output", "records", "rowids"):
        assert result[case][:2] == no_memory, (case, result[case])
    assert result["mapped"] == "ok"
    assert result["positional"] == "ok"
    assert set(result["later"]) <= {"ok", str(["MemoryError", True])}, result["later"]
    # Nothing left behind: one row-id copy a round alone would be 128 MiB (the allocator's
    # own holdings swing by some 16 MiB from round to round).
    assert result["resident_grew_mib"] < 40
    assert result["left_open"] == 0
    assert result["after"] == rows_hex(result["request"], 64)
    # With width 1, row id r is byte r % 100 of shard r // 100, which holds 64-byte rows.
    shard_bytes = [b"".join(row_bytes(s * 100 + r, 64) for r in range(100)) for s in range(2)]
    expected_narrow = b"".join(shard_bytes[r // 100][r % 100:r % 100 + 1]
                               for r in [1] * 1000 + [0, 150])
    assert bytes.fromhex(result["after_narrow"]) == expected_narrow
    assert bytes.fromhex(result["after_positional"]) == expected_narrow
    assert result["after_wide"] == 128 << 20


@needs_address_space_limit
def test_memory_refused_to_read_keys_raises_memory_error(tmp_path):
    # A line longer than the limit leaves room for: 64 MiB of spaces, then a key. It is
    # judged as it is read, and holds no memory.
    with open(tmp_path / "long_line.txt", "wb") as f:
        f.write(b" " * (64 << 20) + b"7\n")
    # 4 Mi keys too large to be cached ints: their list needs well over 64 MiB.
    keys = [(1 << 40) + k for k in range(4 << 20)]
    (tmp_path / "many_keys.txt").write_text("".join(f"{k}\n" for k in keys))
    # Large blocks mapped on their own and one arena, as for the fetch above.
    environment = {
        "GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=131072:glibc.malloc.arena_max=1"}
    result = run_child('''
        def threads():
            return len(os.listdir("/proc/self/task"))

        # Once unlimited first, so that the descriptors and threads counted below are
        # those of a process that has read keys before.
        _tarnwell.read_keys("many_keys.txt")
        before = descriptors(), threads()

        def read_long_line():
            keys = _tarnwell.read_keys("long_line.txt")
            if keys != [7]:
                raise AssertionError(keys)

        rounds = []
        for _ in range(3):
            limit_address_space(32 << 20)
            rounds.append(outcome(read_long_line))
            # The list is made with the lock.
            rounds.append(outcome(lambda: _tarnwell.read_keys("many_keys.txt")))
            lift_address_space_limit()
        result["rounds"] = rounds
        result["left"] = [descriptors() - before[0], threads() - before[1]]
        result["long_line"] = _tarnwell.read_keys("long_line.txt")
        many = _tarnwell.read_keys("many_keys.txt")
        result["many"] = [len(many), many[0], many[-1], sum(many)]
    ''', tmp_path, env=environment, stack_kib=THREAD_STACK_KIB)
    assert result["rounds"] == ["ok", ["MemoryError", True]] * 3
    assert result["left"] == [0, 0]
    assert result["long_line"] == [7]
    assert result["many"] == [len(keys), keys[0], keys[-1], sum(keys)]


# --- rows from the disk under a small pool -------------------------------------------------

@needs_address_space_limit
def test_rows_from_the_disk_start_no_thread_beyond_a_small_pool(tmp_path):
    # A pool smaller than the jobs a store may cut a request into (its `threads`), yet
    # large enough for every first-round job of a large request (one per processor).
    workers = max(4, os.cpu_count() or 1)
    shards, rows_per_shard, width = 4, 2048, 512  # 1 MiB a shard file, 8 rows a page
    directory = write_store(tmp_path / "store", shards, rows_per_shard, width)
    result = run_child(f'''
        import ctypes, mmap, random
        directory, shards = {directory!r}, {shards}
        rows_per_shard, width, threads = {rows_per_shard}, {width}, {8 * workers}
        paths = [os.path.join(directory, "shard_%03d.bin" % s) for s in range(shards)]
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                              ctypes.c_int, ctypes.c_long]
        libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]

        def evict():
            for path in paths:
                fd = os.open(path, os.O_RDONLY)
                os.fdatasync(fd)  # only pages written back can be dropped
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                os.close(fd)

        def resident_pages():
            """Pages of the shard files in memory, asked through a mapping of this test's
            own that touches none of them."""
            total = 0
            for path in paths:
                size = os.path.getsize(path)
                fd = os.open(path, os.O_RDONLY)
                address = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
                os.close(fd)
                pages = (ctypes.c_ubyte * ((size + 4095) // 4096))()
                assert libc.mincore(address, size, pages) == 0
                libc.munmap(address, size)
                total += sum(page & 1 for page in pages)
            return total

        rng = random.Random(5)
        total_rows = shards * rows_per_shard
        # A fresh store for every request: pages that a store has mapped in stay in memory.
        def ids(n):
            return [rng.randrange(total_rows) for _ in range(n)]

        requests = [
            # (case, row ids, whether the first row's page is read into memory first)
            ("small, first row on the disk", ids(200), False),
            ("small, first row in memory", ids(200), True),
            ("large", ids(2100), False),  # over 1 MiB: read by pool jobs from the start
        ] * 2
        stores = [_tarnwell.Store(directory, shards, rows_per_shard, width, threads=threads)
                  for _ in requests]
        expected = [b"".join(row_bytes(r, width) for r in request)
                    for _, request, _ in requests]
        # The pool, started by a large request of pages in memory.
        warm = _tarnwell.Store(directory, shards, rows_per_shard, width, threads=threads)
        warm.fetch(list(range(total_rows)))
        del warm
        evict()
        result["resident_after_eviction"] = resident_pages()
        result["pool_threads"] = pool_threads()

        # Less room than one thread's stack: a thread beyond the pool cannot start.
        limit_address_space(4 << 20)
        outcomes = []
        for (case, request, first_in_memory), want in zip(requests, expected):
            store = stores.pop(0)
            evict()
            if first_in_memory:
                store.fetch_one(request[0])

            def fetch_exactly():
                if store.fetch(request) != want:
                    raise AssertionError("wrong bytes")

            outcomes.append([case, outcome(fetch_exactly)])
            del store
        lift_address_space_limit()
        result["outcomes"] = outcomes
        result["pool_threads_after"] = pool_threads()
    ''', tmp_path, env={"TARNWELL_POOL_WORKERS": str(workers)}, stack_kib=THREAD_STACK_KIB)
    if result["resident_after_eviction"] != 0:
        pytest.skip("the file system keeps the shard files' pages in memory")
    pool = sorted(f"tarnwell-io-{i}" for i in range(workers))
    assert result["pool_threads"] == pool
    assert [[case, failed] for case, failed in result["outcomes"] if failed != "ok"] == []
    assert result["pool_threads_after"] == pool
