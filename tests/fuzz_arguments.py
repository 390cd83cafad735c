"""Argument fuzzing of every callable of _tarnwell.

Each input calls one callable (Store, fetch, fetch_one, fetch_into, close, width,
total_rows, View, len, slot_bytes, read_record, read_records, read_records_into, read_keys,
abi_version, rowids_for_seq, rowids_for_seq_with_history, rowids_into) with arguments built
from the input bytes: wrong types, huge and negative integers, bools, objects whose
__index__ returns, misbehaves or raises, tuples, ranges, bytes, lists mutated while they are
converted, sequences whose __len__ lies or raises, whose iteration raises, generators,
dicts, sets, two-dimensional token arrays, output buffers of every kind (too small,
read-only, strided, of objects, not buffers at all), paths that are not text, text with
surrogates or NUL, and keywords right and wrong.

An input passes when the call returns a plausible result (checked against plain Python
readers of the fixture files where the arguments are plain values; a call into a buffer
leaves every byte past its result as it was, and one that raises leaves the whole buffer
as it was) or raises TypeError,
OverflowError, ValueError, OSError, NotImplementedError, MemoryError, UnicodeError, or the
very exception a user object raised. Anything else (SystemError, the internal fault,
another exception type, a crash) is a finding, and so is any exception from a call whose
arguments are plain, valid and bound as the signature asks.

On demand, with atheris (scripts/fuzz.sh installs it and runs this against a module built
for fuzzing):
    python tests/fuzz_arguments.py [libFuzzer options] fuzz/corpus/arguments
tests/test_fuzz_replay.py replays the kept corpus through test_one_input without atheris.
A process that runs this under AddressSanitizer needs allocator_may_return_null=1, since
some inputs ask for buffers no allocator can give (MemoryError is then the outcome).
"""

import array
import atexit
import contextlib
import errno
import inspect
import mmap
import os
import pathlib
import shutil
import sys
import tempfile
import threading
import time
import warnings

import _tarnwell

ALLOWED = (
    TypeError,
    OverflowError,
    ValueError,
    OSError,
    NotImplementedError,
    MemoryError,
    UnicodeError,
)

WIDTH = 4
SHARDS = 2
ROWS_PER_SHARD = 10
VIEW_SLOT = 6
VIEW_RECORDS = 5
KEYS = [3, 1, 3, 18446744073709551615, 0]
MAX_ROW_ID = 320_001_446  # every row id of PLE_QWEN_V1 lies below this
SENTINEL = 0xA5  # every byte of an output buffer before the call

# A store width whose fetch asks the allocator for more than it can give (MemoryError).
# A sanitizer allocator that aborts on such a request instead gets a width whose size
# check fails before any allocation (OverflowError).
ALLOCATOR_ABORTS = os.environ.get("TARNWELL_TEST_SANITIZER") == "1" and (
    "allocator_may_return_null=1" not in os.environ.get("ASAN_OPTIONS", "")
)
BEYOND_ANY_ALLOCATOR = 2**63 if ALLOCATOR_ABORTS else 2**47

try:
    import numpy
except ImportError:  # the harness runs without it
    numpy = None


class UserError(Exception):
    """Raised by the harness's own objects; must come back to the caller unchanged."""


class UserBaseError(BaseException):
    """As UserError, outside the Exception hierarchy."""


def row_bytes(row_id):
    return bytes((row_id * 7 + i * 31 + 1) & 0xFF for i in range(WIDTH))


def record_bytes(index):
    return bytes((index * 13 + i * 5 + 2) & 0xFF for i in range(VIEW_SLOT))


class Fixture:
    """Files the calls use, made once per process and removed at exit."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tarnwell-fuzz-args-")
        atexit.register(shutil.rmtree, self.dir, True)
        self.store_dir = os.path.join(self.dir, "store")
        os.mkdir(self.store_dir)
        for shard in range(SHARDS):
            with open(os.path.join(self.store_dir, f"shard_{shard:03d}.bin"), "wb") as f:
                first = shard * ROWS_PER_SHARD
                f.write(b"".join(row_bytes(first + r) for r in range(ROWS_PER_SHARD)))
        self.view_path = self.write("view.bin", b"".join(map(record_bytes, range(VIEW_RECORDS))))
        self.write("view.manifest.json", b'{"slot_bytes": %d}' % VIEW_SLOT)
        self.huge_view_path = self.write("huge.bin", b"x" * 100)
        self.write("huge.manifest.json", b'{"slot_bytes": 18446744073709551615, "grans": 7}')
        self.keys_path = self.write("keys.txt", "".join(f"{k}\n" for k in KEYS).encode())
        self.bad_keys_path = self.write("bad.txt", b"1\n-2\n")
        self.fifo_path = os.path.join(self.dir, "fifo")
        os.mkfifo(self.fifo_path)
        self.fifo_store_dir = os.path.join(self.dir, "fifo_store")
        os.mkdir(self.fifo_store_dir)
        os.mkfifo(os.path.join(self.fifo_store_dir, "shard_000.bin"))
        self.store = _tarnwell.Store(self.store_dir, SHARDS, ROWS_PER_SHARD, WIDTH)
        self.view = _tarnwell.View(self.view_path)
        self.huge_view = _tarnwell.View(self.huge_view_path)
        self.paths = [
            self.store_dir,
            self.store_dir + "/",
            self.view_path,
            self.huge_view_path,
            self.keys_path,
            self.bad_keys_path,
            self.fifo_path,
            self.fifo_store_dir,
            self.dir,
            os.path.join(self.dir, "missing"),
        ]

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


_fixture = None


def fixture():
    global _fixture
    if _fixture is None:
        _fixture = Fixture()
    return _fixture


class Source:
    """Turns input bytes into choices; once they run out every choice is 0."""

    def __init__(self, data):
        self.data = data
        self.at = 0
        # Set by run() before a call whose arguments are plain and valid; call() keeps it
        # only when it binds them as given. Such a call must return, not raise.
        self.arguments_valid = False
        self.must_succeed = False

    def byte(self):
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def below(self, n):
        return self.byte() % n

    def int_bytes(self, count):
        value = int.from_bytes(self.data[self.at : self.at + count], "little")
        self.at += count
        return value

    def text(self, limit):
        length = self.below(limit + 1)
        raw = self.data[self.at : self.at + length]
        self.at += length
        return raw.decode("utf-8", "surrogateescape")


EDGE_INTS = [
    0, 1, 2, 3, 4, 5, 9, 10, 11, 19, 20, 21, 248044, 2**31 - 1, 2**31, 2**32 - 1, 2**32,
    2**47, 2**62, 2**63 - 1, 2**63, 2**64 - 1, 2**64, 2**100, -1, -2, -(2**63), -(2**64),
]


def plain_int(src):
    choice = src.below(4)
    if choice == 0:
        return EDGE_INTS[src.below(len(EDGE_INTS))]
    if choice == 1:
        return src.below(24)
    if choice == 2:
        return src.int_bytes(8) - (src.byte() & 1) * 2**63
    return src.int_bytes(src.below(10))


class Index:
    """An object with __index__ that returns, misbehaves or raises."""

    def __init__(self, value, mode):
        self.value = value
        self.mode = mode

    def __index__(self):
        if self.mode == 0:
            return self.value
        if self.mode == 1:
            raise UserError("__index__ raised")
        if self.mode == 2:
            raise UserBaseError("__index__ raised a BaseException")
        if self.mode == 3:
            return "not an int"
        if self.mode == 4:
            return IntSubclass(self.value)
        return 1.5


class IntSubclass(int):
    def __index__(self):  # never consulted: an int subclass is an int
        raise AssertionError("the __index__ of an int subclass was consulted")


class StrSubclass(str):
    pass


class LyingSequence:
    """A sequence whose __len__ lies or raises and whose iteration may raise midway."""

    def __init__(self, items, length_mode, fail_at):
        self.items = items
        self.length_mode = length_mode
        self.fail_at = fail_at

    def __len__(self):
        if self.length_mode == 0:
            return len(self.items)
        if self.length_mode == 1:
            return 2**62
        if self.length_mode == 2:
            raise UserError("__len__ raised")
        if self.length_mode == 3:
            return -5
        if self.length_mode == 4:
            return 2**70
        return 0

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        for position, item in enumerate(self.items):
            if position == self.fail_at:
                raise UserError("iteration raised")
            yield item


class BrokenIter(LyingSequence):
    def __iter__(self):
        raise UserError("__iter__ raised")


class Mutator:
    """An element whose __index__ changes the list being converted, once."""

    def __init__(self, target, mode, value):
        self.target = target
        self.mode = mode
        self.value = value
        self.done = False

    def __index__(self):
        if not self.done:
            self.done = True
            if self.mode == 0:
                self.target.clear()
            elif self.mode == 1:
                self.target.append(self.value)
            elif self.mode == 2:
                del self.target[:1]
            else:
                self.target[:] = [self.value] * 3
        return self.value


def scalar(src, depth):
    """An argument meant as an integer; returns (object, its int when it is a plain one)."""
    kind = src.below(16)
    if kind <= 5:
        value = plain_int(src)
        return value, value
    if kind == 6:
        value = bool(src.byte() & 1)
        return value, int(value)
    if kind == 7:
        value = plain_int(src)
        mode = src.below(6)
        return Index(value, mode), (value if mode == 0 else None)
    if kind == 8:
        value = plain_int(src)
        return IntSubclass(value), value
    if kind == 9:
        return [None, 1.0, float("nan"), float("inf"), 1e30, complex(1, 0)][src.below(6)], None
    if kind == 10:
        return src.text(8), None
    if kind == 11 and numpy is not None:
        value = src.below(30)
        dtype = [numpy.uint64, numpy.int8, numpy.int64, numpy.float64][src.below(4)]
        return dtype(value), (value if dtype is not numpy.float64 else None)
    if kind == 12 and depth < 2:
        return sequence(src, depth + 1)[0], None
    return [object(), b"1", bytearray(b"1"), {}, set(), pathlib.Path("1")][src.below(6)], None


def sequence(src, depth=0):
    """An argument meant as a sequence of integers; returns (object, its ints when plain)."""
    count = src.below(12)
    items = []
    plain = []
    for _ in range(count):
        item, value = scalar(src, depth + 1) if src.below(4) == 0 else (src.below(24), None)
        if value is None and isinstance(item, int) and not isinstance(item, bool):
            value = item
        items.append(item)
        plain.append(value)
    values = plain if all(isinstance(v, int) for v in plain) else None
    kind = src.below(16)
    if kind <= 4:
        return items, values
    if kind == 5:
        return tuple(items), values
    if kind == 6:
        start = plain_int(src)
        step = [1, 2, 7, -1, -3][src.below(5)]
        made = range(start, start + step * src.below(20), step)
        return made, list(made)
    if kind == 7:
        return LyingSequence(items, src.below(6), src.below(14)), None
    if kind == 8:
        return BrokenIter(items, src.below(6), -1), None
    if kind == 9:
        target = list(items)
        position = src.below(len(target) + 1)
        target.insert(position, Mutator(target, src.below(4), src.below(24)))
        return target, None
    if kind == 10:
        return bytes(src.below(256) for _ in range(count)), None
    if kind == 11:
        return (x for x in items), None
    if kind == 12:
        return [{}, set(items) if all(isinstance(i, int) for i in items) else set(), "12", b""][
            src.below(4)
        ], None
    if kind == 13:
        return StrSubclass("123"), None
    if kind == 14 and numpy is not None:
        dtype = [numpy.uint64, numpy.int64, numpy.uint8, numpy.float64][src.below(4)]
        array = numpy.array([src.below(24) for _ in range(count)], dtype=dtype)
        return array, (array.tolist() if dtype is not numpy.float64 else None)
    return list(range(count)), list(range(count))


def path_argument(src):
    kind = src.below(8)
    paths = fixture().paths
    if kind <= 3:
        return paths[src.below(len(paths))]
    if kind == 4:
        return StrSubclass(paths[src.below(len(paths))])
    if kind == 5:
        # A name inside the fixture directory: text of any kind, never a path elsewhere.
        return os.path.join(fixture().dir, src.text(12).replace("/", "_").replace(".", "_"))
    if kind == 6:
        return ["", "\ud800", "a\x00b", "/", ".", ".."][src.below(6)]
    return [None, 1, b"/tmp", pathlib.Path(fixture().dir), ["a"], bytearray(b"a")][src.below(6)]


@contextlib.contextmanager
def fifo_writer(path):
    """A writer of the FIFO at `path` that opens it as soon as a reader has it open, and
    closes it at once, for as long as the block runs: read_keys waits for a FIFO's writer,
    as open() does, and then reads nothing from this one."""
    done = threading.Event()

    def open_and_close():
        while not done.is_set():
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
                return
            except OSError as error:
                if error.errno != errno.ENXIO:  # ENXIO: no reader yet
                    raise
            time.sleep(0.001)

    writer = threading.Thread(target=open_and_close)
    writer.start()
    try:
        yield
    finally:
        done.set()
        writer.join()


def call(src, function, positional, names):
    """Calls `function` with the arguments bound by position or keyword, and sometimes
    with one too many, one too few, a wrong keyword or a duplicated one."""
    args = list(positional)
    kwargs = {}
    shape = src.below(8)
    binds_as_given = shape in (0, 1, 6, 7) or (shape in (2, 5) and not args)
    src.must_succeed = src.arguments_valid and binds_as_given
    if shape == 1:
        split = src.below(len(args) + 1)
        kwargs = dict(zip(names[split:], args[split:]))
        args = args[:split]
    elif shape == 2 and args:
        args = args[: src.below(len(args))]
    elif shape == 3:
        args.append(0)
    elif shape == 4:
        kwargs["bogus"] = 1
    elif shape == 5 and args:
        kwargs[names[0]] = args[0]
    return function(*args, **kwargs)


def check_fetch(result, row_ids):
    assert type(result) is bytes
    if row_ids is not None:
        assert result == b"".join(map(row_bytes, row_ids)), row_ids


def check_records(result, indices):
    assert type(result) is bytes
    if indices is not None:
        assert result == b"".join(map(record_bytes, indices)), indices


def check_rowids(result, tokens):
    assert type(result) is list
    if tokens is not None:
        assert len(result) == len(tokens)
    for inner in result:
        assert type(inner) is list and len(inner) == 16
        assert all(type(r) is int and 0 <= r < MAX_ROW_ID for r in inner)


def token_values_valid(values):
    return values is not None and all(0 <= v < 2**32 for v in values)


class Output:
    """An `out` argument and its bytes (or items) before the call."""

    def __init__(self, target, read_back):
        self.target = target
        self.read_back = read_back
        self.before = read_back()

    def holds(self, size):
        """Whether the call may write `size` bytes into it: a writable, C-contiguous buffer
        of items that are no Python objects, of `size` bytes or more."""
        try:
            with memoryview(self.target) as view:
                return (not view.readonly and view.c_contiguous and "O" not in view.format
                        and view.nbytes >= size)
        except (TypeError, ValueError):
            return False


def filled(size):
    return bytearray([SENTINEL]) * size


def out_argument(src, needed):
    """An `out` argument for a result of `needed` bytes (None: unknown or beyond any
    buffer): of that size, one byte short, larger, or empty, and of every kind, writable
    or not."""
    base = needed if needed is not None and needed < 1 << 16 else src.below(64)
    size = max(0, base + [0, 0, -1, 1, 9, -base][src.below(6)])
    kind = src.below(14)
    if kind <= 3:
        made = filled(size)
        return Output(made, lambda: bytes(made))
    if kind == 4 and numpy is not None:
        dtype = numpy.dtype([numpy.uint8, numpy.float64, numpy.uint64, numpy.int16][src.below(4)])
        made = numpy.frombuffer(filled(size // dtype.itemsize * dtype.itemsize), dtype)
        if src.below(2):
            made = made.reshape(-1, 1)
        return Output(made, made.tobytes)
    if kind == 5:
        made = memoryview(filled(size))
        return Output(made, made.tobytes)
    if kind == 6:
        made = bytes(filled(size))
        return Output(made, lambda: made)
    if kind == 7:
        made = [None, 0, "x" * size, [0] * size, 1.5][src.below(5)]
        return Output(made, lambda: repr(made))
    if kind == 8 and numpy is not None:
        choice = src.below(4)
        if choice == 0:
            made = numpy.frombuffer(bytes(filled(size)), numpy.uint8)  # read-only
        elif choice == 1:
            made = numpy.frombuffer(filled(2 * size), numpy.uint8)[::2]  # strided
        elif choice == 2:
            made = numpy.zeros(size, object)
            return Output(made, made.tolist)
        else:
            made = numpy.frombuffer(filled(4 * size), numpy.uint8).reshape(-1, 4).T  # Fortran
        return Output(made, made.tobytes)
    if kind == 9:
        made = mmap.mmap(-1, max(size, 1), prot=[mmap.PROT_READ | mmap.PROT_WRITE,
                                                  mmap.PROT_READ][src.below(2)])
        try:
            made[:] = filled(len(made))
        except TypeError:  # read-only: it holds zeros
            pass
        return Output(made, lambda: made[:])
    if kind == 10:
        made = array.array("d", filled(size // 8 * 8))
        return Output(made, made.tobytes)
    if kind == 11:
        made = memoryview(filled(2 * size))[::2]
        return Output(made, made.tobytes)
    made = filled(size)
    return Output(made, lambda: bytes(made))


def call_into(src, out, unit, expected, make_call):
    """Makes a call into `out`. One that raises must leave `out` as it was; one that
    returns, every byte past its result, and write `expected` when that is known."""
    try:
        result = make_call()
    except BaseException:
        assert out.read_back() == out.before, "a call that raised wrote into out"
        raise
    assert type(result) is int and result >= 0
    after = out.read_back()
    written = result * unit
    assert len(after) >= written and after[written:] == out.before[written:], \
        "bytes past the result were written"
    if expected is not None:
        assert after[:written] == expected
    return after[:written]


def token_matrix(src):
    """A two-dimensional integer array of tokens (or floats, refused), perhaps a slice; its
    rows of ints (None for floats) and their length."""
    dtype = numpy.dtype([numpy.uint32, numpy.int64, numpy.uint8, numpy.int8, numpy.uint64,
                         numpy.uint16, numpy.float64][src.below(7)])
    rows, length = src.below(5), src.below(6)
    raw = bytes(src.byte() if src.below(3) else 0 for _ in range(rows * length * dtype.itemsize))
    tokens = numpy.frombuffer(raw, dtype).reshape(rows, length)
    choice = src.below(5)
    if choice == 1:
        tokens = tokens[:, src.below(length + 1):]
    elif choice == 2:
        tokens = tokens[::-1, ::-1]
    elif choice == 3:
        tokens = numpy.asfortranarray(tokens)
    values = None if dtype.kind == "f" else tokens.tolist()
    return tokens, values, tokens.shape[1]


def native_u64(values):
    return array.array("Q", values).tobytes()


def run(src):
    f = fixture()
    store = f.store
    view = f.view if src.below(4) else f.huge_view
    target = src.below(21)
    if target == 0:
        names = ["dir", "shards", "rows_per_shard", "width", "threads"]
        args = [path_argument(src)] + [scalar(src, 0)[0] for _ in range(3 + src.below(2))]
        # The width decides what a fetch allocates: modest, or far beyond any allocator.
        width = [0, 1, 4, 4097, BEYOND_ANY_ALLOCATOR, 2**63, 2**64 - 1][src.below(7)]
        if isinstance(args[3], (int, Index)):
            args[3] = Index(width, args[3].mode) if isinstance(args[3], Index) else width
        made = call(src, _tarnwell.Store, args, names)
        assert type(made) is _tarnwell.Store
        assert made.close() is None
        assert type(made.width) is int and type(made.total_rows) is int
        rows = [src.below(30) for _ in range(src.below(4))]
        try:
            assert type(made.fetch(rows)) is bytes
        except (OSError, OverflowError, MemoryError):
            pass
    elif target in (1, 2, 3):
        rowids, row_ids = sequence(src)
        valid = row_ids is not None and all(0 <= r < SHARDS * ROWS_PER_SHARD for r in row_ids)
        src.arguments_valid = valid
        result = call(src, store.fetch, [rowids], ["rowids"])
        check_fetch(result, row_ids if valid else None)
    elif target == 4:
        rowid, value = scalar(src, 0)
        src.arguments_valid = value is not None and 0 <= value < SHARDS * ROWS_PER_SHARD
        result = call(src, store.fetch_one, [rowid], ["rowid"])
        check_fetch(result, [value] if value is not None else None)
    elif target == 5:
        self_object = [store, view, None, 1, _tarnwell][src.below(5)]
        method = [
            _tarnwell.Store.fetch,
            _tarnwell.Store.fetch_one,
            _tarnwell.Store.fetch_into,
            _tarnwell.Store.close,
            _tarnwell.View.read_record,
            _tarnwell.View.read_records,
            _tarnwell.View.read_records_into,
            _tarnwell.View.len,
            _tarnwell.View.slot_bytes,
            _tarnwell.View.close,
        ][src.below(10)]
        method(self_object, *([scalar(src, 0)[0], filled(64)][:src.below(3)]))
    elif target == 6:
        attribute = ["width", "total_rows", "close", "fetch"][src.below(4)]
        value = getattr(store, attribute)
        assert value is not None
        if attribute == "close":
            assert call(src, value, [], []) is None
    elif target == 7:
        made = call(src, _tarnwell.View, [path_argument(src)], ["path"])
        assert type(made) is _tarnwell.View
        assert type(made.len()) is int and type(made.slot_bytes()) is int
        assert made.close() is None
    elif target == 8:
        method = [view.len, view.slot_bytes, view.close][src.below(3)]
        result = call(src, method, [], [])
        assert result is None or type(result) is int
    elif target in (9, 10):
        index, value = scalar(src, 0)
        src.arguments_valid = view is f.view and value is not None and 0 <= value < VIEW_RECORDS
        result = call(src, view.read_record, [index], ["index"])
        check_records(result, [value] if view is f.view and value is not None else None)
    elif target in (11, 12):
        indices, values = sequence(src)
        src.arguments_valid = view is f.view and values is not None and all(
            0 <= v < VIEW_RECORDS for v in values)
        result = call(src, view.read_records, [indices], ["indices"])
        check_records(result, values if view is f.view else None)
    elif target == 13:
        path = path_argument(src)
        src.arguments_valid = path == f.keys_path
        with fifo_writer(f.fifo_path) if path == f.fifo_path else contextlib.nullcontext():
            result = call(src, _tarnwell.read_keys, [path], ["path"])
        assert type(result) is list and all(type(k) is int for k in result)
        if path == f.keys_path:
            assert result == KEYS
    elif target == 14:
        args = [scalar(src, 0)[0] for _ in range(src.below(2))]
        assert _tarnwell.abi_version(*args) == 1
    elif target in (15, 16):
        tokens, values = sequence(src)
        spec = scalar(src, 0)[0] if src.below(4) == 0 else 1
        src.arguments_valid = spec == 1 and type(spec) is int and token_values_valid(values)
        result = call(src, _tarnwell.rowids_for_seq, [tokens, spec], ["tokens", "ple_spec"])
        check_rowids(result, values)
    elif target == 18:
        rowids, row_ids = sequence(src)
        valid = row_ids is not None and all(0 <= r < SHARDS * ROWS_PER_SHARD for r in row_ids)
        out = out_argument(src, WIDTH * len(row_ids) if row_ids is not None else None)
        src.arguments_valid = valid and out.holds(WIDTH * len(row_ids))
        written = call_into(src, out, 1, b"".join(map(row_bytes, row_ids)) if valid else None,
                            lambda: call(src, store.fetch_into, [rowids, out.target],
                                         ["rowids", "out"]))
        assert len(written) % WIDTH == 0
    elif target == 19:
        indices, values = sequence(src)
        valid = view is f.view and values is not None and all(
            0 <= v < VIEW_RECORDS for v in values)
        out = out_argument(src, VIEW_SLOT * len(values) if view is f.view and values is not None
                           else None)
        src.arguments_valid = valid and out.holds(VIEW_SLOT * len(values))
        call_into(src, out, 1, b"".join(map(record_bytes, values)) if valid else None,
                  lambda: call(src, view.read_records_into, [indices, out.target],
                               ["indices", "out"]))
    elif target == 20:
        if numpy is not None and src.below(3) == 0:
            tokens, rows, length = token_matrix(src)
        else:
            tokens, values = sequence(src)
            rows = [values] if values is not None else None
            length = len(values) if values is not None else 0
        spec = scalar(src, 0)[0] if src.below(4) == 0 else 1
        how = src.below(5)
        history, history_value = [(None, 0), (src.below(4), None), scalar(src, 0),
                                  (length, None), (length + 1, None)][how]
        if how in (1, 3, 4):
            history_value = history
        plain_rows = rows is not None and all(token_values_valid(row) for row in rows)
        known = (plain_rows and spec == 1 and type(spec) is int and history_value is not None
                 and 0 <= history_value <= length)
        needed = 8 * 16 * sum(len(row) - history_value for row in rows) if known else None
        out = out_argument(src, needed)
        src.arguments_valid = known and out.holds(needed)
        expected = None
        if known:
            expected = native_u64([row_id for row in rows for ids in
                                   _tarnwell.rowids_for_seq_with_history(
                                       row[:history_value], row[history_value:], 1)
                                   for row_id in ids])
        arguments = [tokens, spec, out.target] + ([] if history is None else [history])
        written = call_into(src, out, 8, expected, lambda: call(
            src, _tarnwell.rowids_into, arguments,
            ["tokens", "ple_spec", "out", "history"][:len(arguments)]))
        assert all(row_id < MAX_ROW_ID for row_id in array.array("Q", written))
    else:
        history, history_values = sequence(src)
        tokens, values = sequence(src)
        spec = scalar(src, 0)[0] if src.below(4) == 0 else 1
        src.arguments_valid = (spec == 1 and type(spec) is int and token_values_valid(values)
                               and token_values_valid(history_values))
        result = call(
            src,
            _tarnwell.rowids_for_seq_with_history,
            [history, tokens, spec],
            ["history", "tokens", "ple_spec"],
        )
        check_rowids(result, values)


def test_one_input(data):
    """Runs one input; raises AssertionError or the unexpected exception on a finding."""
    with warnings.catch_warnings():
        # __index__ returning an int subclass warns; the warning is not an outcome.
        warnings.simplefilter("ignore", DeprecationWarning)
        src = Source(data)
        try:
            run(src)
        except ALLOWED + (UserError, UserBaseError) as error:
            if src.must_succeed:
                raise AssertionError(f"plain valid arguments raised {error!r}") from error


def main():
    import atheris  # only for fuzzing on demand

    # Coverage of the harness's own choices, beside that of a module built for fuzzing.
    for value in list(globals().values()):
        if getattr(value, "__module__", None) == __name__ and callable(value):
            targets = vars(value).values() if isinstance(value, type) else [value]
            for function in targets:
                if inspect.isfunction(function):
                    atheris.instrument_func(function)
    fixture()
    # libFuzzer re-runs its own command for -merge=1; a script cannot be run as one, so a
    # wrapper that runs this file names itself in TARNWELL_FUZZ_COMMAND.
    argv = [os.environ.get("TARNWELL_FUZZ_COMMAND", sys.argv[0])] + sys.argv[1:]
    atheris.Setup(argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
