"""Store.fetch_into, View.read_records_into and rowids_into, which write into memory of the
caller's: each against the call it stands beside (fetch, read_records,
rowids_for_seq_with_history flattened) over every kind of output buffer and of ids or
tokens; the bytes of `out` past the result left as they were; the refusals of `out`, their
order among the other checks, and that a refused or failed call writes nothing; ids that
share memory with `out`; `out` held for the whole call and the interpreter lock released
meanwhile; files cut short and unreadable."""

import array
import ctypes
import gc
import mmap
import os
import random
import sys
import threading
import weakref

import numpy as np
import pytest

import _tarnwell
import test_integer_buffers as buffers
from support import (PlainReader, fork_and_run, patterned, progress_of_other_threads_during,
                     row_bytes, system_error_text, write_store)
from test_faults import expected_rows
from test_io_errors import failing_fs  # noqa: F401 (fixture)
from test_rowids import PAD, ROWS_ONE_TWO, reference

Store = _tarnwell.Store
View = _tarnwell.View
rowids_into = _tarnwell.rowids_into
with_history = _tarnwell.rowids_for_seq_with_history

SENTINEL = 0xA5     # what every output buffer holds before a call
TAIL = 24           # bytes at least that each buffer holds past the result
TARGET = "writable C-contiguous buffer"

# The sample store: 3 shards of 40 rows of 12 bytes, the last one holding 25 rows, so that
# row ids 105 .. 119 lie past its end and read as zeros. The sample view: 120 records of 12
# bytes and a few bytes of a record it does not count.
SHARDS, ROWS_PER_SHARD, WIDTH, LAST_ROWS = 3, 40, 12, 25
TOTAL_ROWS = SHARDS * ROWS_PER_SHARD
SLOT, RECORDS = 12, 120
# Repeats, rows past the end of the last shard, the first and the last row, out of order.
REQUEST = [119, 0, 41, 41, 7, 80, 104, 105, 118, 3, 66, 66, 39, 40]


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    directory = tmp_path_factory.mktemp("into")
    store_dir = write_store(directory / "store", SHARDS, ROWS_PER_SHARD, WIDTH,
                            last_rows=LAST_ROWS)
    content = patterned(SLOT * RECORDS + 5, seed=3)
    (directory / "records.bin").write_bytes(content)
    (directory / "records.manifest.json").write_text(f'{{"slot_bytes": {SLOT}}}')
    store = Store(store_dir, SHARDS, ROWS_PER_SHARD, WIDTH)
    reader = PlainReader(store_dir, SHARDS, ROWS_PER_SHARD, WIDTH)
    return store, reader, str(directory / "records.bin"), content


@pytest.fixture
def view(sample):
    """The sample view, opened on the test's own thread (a view belongs to its thread)."""
    return View(sample[2])


def records(content, indices):
    return b"".join(content[SLOT * i:SLOT * (i + 1)] for i in indices)


# --- kinds of `out` --------------------------------------------------------------------
# Each makes a buffer of at least `size` bytes (rounded up to whole items) that holds
# SENTINEL in every byte, and returns it with a function giving its bytes as they are now.

def sentinels(size):
    return bytearray([SENTINEL]) * size


def items_for(size, itemsize):
    return -(-size // itemsize)


def numpy_out(dtype, shape_of=lambda items: (items,)):
    def make(size):
        dtype_ = np.dtype(dtype)
        items = items_for(size, dtype_.itemsize)
        shape = shape_of(items)
        array_ = np.frombuffer(sentinels(int(np.prod(shape)) * dtype_.itemsize), dtype_)
        array_ = array_.reshape(shape)
        assert array_.flags.writeable and array_.flags.c_contiguous
        return array_, array_.tobytes
    return make


def rows_of(columns):
    """A shape of `columns` columns with room for `items` items."""
    return lambda items: (items_for(items, columns), columns)


def plain(make):
    def made(size):
        out = make(size)
        return out, lambda: bytes(out)
    return made


def anonymous_mmap(size):
    mapped = mmap.mmap(-1, size)
    mapped[:] = sentinels(size)
    return mapped, lambda: mapped[:]


def file_mmap(size):
    """A shared mapping of a file; what the call writes is read back through the file,
    which closes with the mapping."""
    descriptor = os.memfd_create("out")
    os.write(descriptor, sentinels(size))
    mapped = mmap.mmap(descriptor, size)
    weakref.finalize(mapped, os.close, descriptor)
    return mapped, lambda: os.pread(descriptor, size + 1, 0)


OUT_KINDS = {
    "bytearray": plain(sentinels),
    "ndarray uint8": numpy_out(np.uint8),
    "ndarray uint8 (rows, width)": numpy_out(np.uint8, rows_of(WIDTH)),
    "ndarray float64": numpy_out(np.float64),
    "ndarray float64 (n, 3)": numpy_out(np.float64, rows_of(3)),
    "ndarray int32 3-D": numpy_out(np.int32, lambda items: (items_for(items, 6), 2, 3)),
    "ndarray uint64": numpy_out(np.uint64),
    "ndarray >u2": numpy_out(">u2"),
    "ndarray of records": numpy_out([("a", "<i4"), ("b", "u1")]),
    "ndarray of str": numpy_out("U2"),
    "memoryview of bytearray": plain(lambda size: memoryview(sentinels(size))),
    "memoryview at an odd address": plain(lambda size: memoryview(sentinels(size + 3))[3:]),
    "memoryview cast to Q, 2-D": plain(
        lambda size: memoryview(sentinels(8 * 2 * items_for(size, 16))).cast(
            "Q", [items_for(size, 16), 2])),
    "mmap, anonymous": anonymous_mmap,
    "mmap of a file": file_mmap,
    "array.array d": plain(lambda size: array.array("d", sentinels(8 * items_for(size, 8)))),
    "array.array B": plain(lambda size: array.array("B", sentinels(size))),
    "ctypes uint8 array": plain(lambda size: (ctypes.c_uint8 * size).from_buffer_copy(
        sentinels(size))),
    "ctypes double array": plain(lambda size: (ctypes.c_double * items_for(size, 8))
                                 .from_buffer_copy(sentinels(8 * items_for(size, 8)))),
}


def call_into(call, make_out, size, unit=1):
    """Runs call(out) on a fresh buffer of `make_out` with room for `size` bytes and TAIL
    more; checks that it returned an int and left every byte of `out` past the first
    written × unit as it was. Returns (written, those first bytes)."""
    out, read_back = make_out(size + TAIL)
    before = read_back()
    written = call(out)
    assert type(written) is int
    after = read_back()
    assert len(after) == len(before) >= size + TAIL
    assert after[written * unit:] == before[written * unit:], "bytes past the result written"
    return written, after[:written * unit]


# --- kinds of row ids -------------------------------------------------------------------

def every_other(values, dtype):
    spaced = np.zeros(2 * len(values), dtype)
    spaced[::2] = values
    return spaced[::2]


IDS_KINDS = {
    "list": lambda: list(REQUEST),
    "tuple": lambda: tuple(REQUEST),
    "range": lambda: range(TOTAL_ROWS - 1, 90, -3),
    "ndarray uint64": lambda: np.array(REQUEST, np.uint64),
    "ndarray int32": lambda: np.array(REQUEST, np.int32),
    "ndarray int64, every other": lambda: every_other(REQUEST, np.int64),
    "ndarray uint16, reversed": lambda: np.array(REQUEST[::-1], np.uint16)[::-1],
    "ndarray >u8": lambda: np.array(REQUEST, ">u8"),
    "memoryview of array Q": lambda: memoryview(array.array("Q", REQUEST)),
    "memoryview of bytes, every other":
        lambda: memoryview(bytes(b for r in REQUEST for b in (r, 255)))[::2],
    "array.array I": lambda: array.array("I", REQUEST),
    "bytes": lambda: bytes(REQUEST),
}


@pytest.mark.parametrize("ids_kind", IDS_KINDS)
@pytest.mark.parametrize("out_kind", OUT_KINDS)
def test_fetch_into_writes_the_rows_fetch_returns(sample, out_kind, ids_kind):
    store, reader, _, _ = sample
    ids = IDS_KINDS[ids_kind]()
    expected = store.fetch(ids)
    assert expected == reader.rows([int(i) for i in ids])
    written, got = call_into(lambda out: store.fetch_into(ids, out), OUT_KINDS[out_kind],
                             len(expected))
    assert written == len(expected)
    assert got == expected


@pytest.mark.parametrize("ids_kind", IDS_KINDS)
@pytest.mark.parametrize("out_kind", OUT_KINDS)
def test_read_records_into_writes_the_records_read_records_returns(sample, view, out_kind,
                                                                   ids_kind):
    content = sample[3]
    indices = IDS_KINDS[ids_kind]()
    expected = view.read_records(indices)
    assert expected == records(content, [int(i) for i in indices])
    written, got = call_into(lambda out: view.read_records_into(indices, out),
                             OUT_KINDS[out_kind], len(expected))
    assert written == len(expected)
    assert got == expected


@pytest.mark.parametrize("rows", [1, 2, 7, 64, 500, 6000])
@pytest.mark.parametrize("threads", [1, 4, 32])
def test_requests_of_every_size_over_every_number_of_jobs(tmp_path, rows, threads):
    """Large requests are read by pool jobs into parts of `out`; rows of 5000 bytes cross
    pages."""
    for width in (7, 5000):
        directory = write_store(tmp_path / f"store{width}", 5, 23, width, last_rows=9)
        store = Store(directory, 5, 23, width, threads)
        reader = PlainReader(directory, 5, 23, width)
        rng = random.Random(rows * threads + width)
        request = np.array([rng.randrange(5 * 23) for _ in range(rows)], np.uint64)
        written, got = call_into(lambda out: store.fetch_into(request, out),
                                 numpy_out(np.uint8), rows * width)
        assert written == rows * width
        assert got == reader.rows(request.tolist())


def test_a_store_of_width_zero_writes_nothing(tmp_path):
    store = Store(write_store(tmp_path / "store", 2, 10, 0), 2, 10, 0)
    assert call_into(lambda out: store.fetch_into([0, 19, 5], out), plain(sentinels), 0) == \
        (0, b"")
    with pytest.raises(OSError) as caught:
        store.fetch_into([20], bytearray(8))
    assert caught.value.args == ("row id 20 out of range (total rows 20)",)


@pytest.mark.parametrize("out_kind", ["bytearray", "ndarray float64", "memoryview of bytearray"])
def test_an_empty_request_returns_0_and_writes_nothing(sample, view, out_kind):
    store = sample[0]
    for ids in ([], (), range(0), np.array([], np.uint64), b""):
        assert call_into(lambda out: store.fetch_into(ids, out), OUT_KINDS[out_kind], 0) == \
            (0, b"")
        assert call_into(lambda out: view.read_records_into(ids, out), OUT_KINDS[out_kind],
                         0) == (0, b"")
    # A buffer of no bytes at all serves an empty request.
    for out in (bytearray(), np.empty(0, np.float64), np.empty((0, WIDTH), np.uint8)):
        assert store.fetch_into([], out) == 0
        assert view.read_records_into([], out) == 0
        assert rowids_into([], 1, out) == 0
    # `out` is still checked.
    for call in (lambda: store.fetch_into([], b""), lambda: view.read_records_into((), b"")):
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == OUT_TYPE_ERROR[1]


def test_a_zero_dimensional_array_is_a_buffer_of_one_item(sample):
    store = sample[0]
    out = np.array(complex(-1, -1))  # 16 bytes
    tail = out.tobytes()[WIDTH:]
    assert store.fetch_into([5], out) == WIDTH
    assert out.tobytes() == row_bytes(5, WIDTH) + tail


# --- rowids_into ----------------------------------------------------------------------

def flattened(rows, history):
    """What rowids_into writes for `rows` (lists of tokens): for each row in order, the
    row ids of rowids_for_seq_with_history(row[:history], row[history:]), flattened."""
    return [row_id for row in rows for ids in with_history(row[:history], row[history:], 1)
            for row_id in ids]


def token_rows(tokens):
    """The sequences `tokens` stands for: the rows of a two-dimensional buffer, else one."""
    if is_matrix(tokens):
        return [[int(t) for t in row] for row in np.asarray(tokens)]
    return [[int(t) for t in tokens]]


def is_matrix(tokens):
    try:
        with memoryview(tokens) as exported:
            return exported.ndim >= 2
    except (TypeError, ValueError):
        return False


_rng = random.Random(18)
# Six sequences of seven tokens: pad tokens alone and in runs, the largest token, small
# and large ones; and the same reduced to what an 8-bit array holds.
BASE = np.array([[_rng.choice([PAD, PAD, 0, 1, 2**32 - 1, _rng.randrange(2**32),
                               _rng.randrange(300_000)]) for _ in range(7)] for _ in range(6)],
                np.uint64)
BASE[2, 3:5] = PAD
SMALL = BASE % 128
SEQUENCE = BASE[1].tolist() + [PAD, 5, PAD, PAD, 9, 2**32 - 1]


def unaligned_rows(values):
    """A two-dimensional int64 array whose items start at odd addresses."""
    records = np.zeros(values.shape, dtype=[("pad", "u1"), ("value", "<i8")])
    records["value"] = values
    return records["value"]


TOKENS_KINDS = {
    "list": lambda: list(SEQUENCE),
    "tuple": lambda: tuple(SEQUENCE),
    "range": lambda: range(PAD - 3, PAD + 4),
    "ndarray int64": lambda: np.array(SEQUENCE, np.int64),
    "ndarray uint32, every other": lambda: every_other(SEQUENCE, np.uint32),
    "array.array I": lambda: array.array("I", SEQUENCE),
    "memoryview of array.array L": lambda: memoryview(array.array("L", SEQUENCE)),
    "bytes": lambda: bytes(SMALL[0].tolist()),
    **{f"2-D {dtype}": (lambda d=dtype: (SMALL if np.iinfo(d).max < 2**32 - 1 else BASE)
                        .astype(d))
       for dtype in ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"]},
    "2-D >u4": lambda: BASE.astype(">u4"),
    "2-D int64, unaligned": lambda: unaligned_rows(BASE),
    "2-D, its last three columns": lambda: BASE.astype(np.int64)[:, -3:],
    "2-D, every other column": lambda: BASE.astype(np.uint32)[:, ::2],
    "2-D, every other row reversed": lambda: BASE[::-2, ::-1],
    "2-D, Fortran order": lambda: np.asfortranarray(BASE.astype(np.uint32)),
    "2-D, one row broadcast to four": lambda: np.broadcast_to(BASE[3], (4, 7)),
    "2-D, one column": lambda: BASE[:, :1].copy(),
    "2-D, one row": lambda: BASE[:1].copy(),
    "memoryview cast to 2-D": lambda: memoryview(array.array("I", BASE.ravel().tolist()))
        .cast("B").cast("I", list(BASE.shape)),
    "memoryview of 2-D ndarray int16": lambda: memoryview(SMALL.astype(np.int16)),
}


@pytest.mark.parametrize("history", [0, 1, 2, "all"])
@pytest.mark.parametrize("kind", TOKENS_KINDS)
def test_rowids_into_writes_each_sequences_row_ids(kind, history):
    tokens = TOKENS_KINDS[kind]()
    rows = token_rows(tokens)
    length = len(rows[0])
    history = length if history == "all" else history
    if history > length:
        with pytest.raises(ValueError) as caught:
            rowids_into(tokens, 1, bytearray(4096), history=history)
        assert str(caught.value) == (f"history of {history} tokens is longer than the "
                                     f"sequences ({length} tokens each)")
        return
    expected = flattened(rows, history)
    # The definition itself, row by row: a fault shared with the call beside it shows.
    assert expected == [row_id for row in rows
                        for ids in reference(row[:history], row[history:]) for row_id in ids]
    written, got = call_into(lambda out: rowids_into(tokens, 1, out, history=history),
                             numpy_out(np.uint64), 8 * len(expected), unit=8)
    assert written == len(expected) == len(rows) * (length - history) * 16
    assert np.frombuffer(got, np.uint64).tolist() == expected


def test_rowids_into_known_answers():
    ids = np.zeros(3 * 16, np.uint64)
    assert rowids_into([1, 2], 1, ids) == 32
    assert ids[:32].reshape(2, 16).tolist() == ROWS_ONE_TWO
    assert not ids[32:].any()
    # History 1: row 1's pad token cuts the context, so [1, 2] hashes as a sequence start
    # there; in row 0, 7 comes before it.
    ids = np.zeros((2, 2, 16), np.uint64)
    assert rowids_into(np.array([[7, 1, 2], [PAD, 1, 2]], np.int32), 1, ids, 1) == 64
    assert ids[1].tolist() == ROWS_ONE_TWO
    assert ids[0].tolist() == reference([7], [1, 2]) != ROWS_ONE_TWO
    # history defaults to 0, by keyword or position.
    for call in (lambda out: rowids_into([1, 2], 1, out),
                 lambda out: rowids_into(tokens=[1, 2], ple_spec=1, out=out, history=0),
                 lambda out: rowids_into([1, 2], 1, out, 0)):
        ids = np.zeros(32, np.uint64)
        assert call(ids) == 32
        assert ids.reshape(2, 16).tolist() == ROWS_ONE_TWO


def test_context_never_crosses_from_one_row_to_the_next():
    """Row b of a batch is the same sequence on its own: the last tokens of row b - 1 are
    no context of row b."""
    rows = BASE.astype(np.uint32)
    batch = np.zeros((len(rows), 7 * 16), np.uint64)
    assert rowids_into(rows, 1, batch) == batch.size
    for b, row in enumerate(rows):
        alone = np.zeros(7 * 16, np.uint64)
        assert rowids_into(row, 1, alone) == alone.size
        assert batch[b].tolist() == alone.tolist()
    # Whereas the rows as one sequence give other ids from the second row on.
    whole = np.zeros(rows.size * 16, np.uint64)
    rowids_into(rows.ravel(), 1, whole)
    assert whole[:7 * 16].tolist() == batch[0].tolist()
    assert whole[7 * 16:].tolist() != batch[1:].ravel().tolist()


@pytest.mark.parametrize("out_kind", OUT_KINDS)
def test_a_decoding_step_into_every_kind_of_buffer(out_kind):
    """The step of a batch of 32 sequences: each sequence's last two tokens as context,
    its new one hashed; 16 row ids per sequence."""
    rng = random.Random(32)
    step = np.array([[rng.choice([PAD, rng.randrange(300_000)]) for _ in range(3)]
                     for _ in range(32)], np.uint32)
    expected = flattened(step.tolist(), 2)
    assert len(expected) == 32 * 16
    written, got = call_into(lambda out: rowids_into(step, 1, out, history=2),
                             OUT_KINDS[out_kind], 8 * len(expected), unit=8)
    assert written == 32 * 16
    assert np.frombuffer(got, np.uint64).tolist() == expected


def test_a_decoding_step_fetches_the_rows_of_its_row_ids(tmp_path):
    """The pipeline of a step: rowids_into into a reused id array, fetch_into into a reused
    row array, over a store of the real table layout (sparse files) whose row r holds r."""
    shards, rows_per_shard, width = 128, 2_500_012, 8
    step = np.array([[PAD, PAD, 1], [1, 2, 3], [9, PAD, 7], [2**32 - 1, 5, 5]], np.uint32)
    ids = np.empty(len(step) * 16, np.uint64)
    assert rowids_into(step, 1, ids, history=2) == ids.size
    assert ids.tolist() == flattened(step.tolist(), 2)
    for shard in range(shards):
        with open(tmp_path / f"shard_{shard:03d}.bin", "wb") as f:
            f.truncate(rows_per_shard * width)
    for row in ids.tolist():
        shard, index = divmod(row, rows_per_shard)
        with open(tmp_path / f"shard_{shard:03d}.bin", "r+b") as f:
            f.seek(index * width)
            f.write(row.to_bytes(width, "little"))
    store = Store(str(tmp_path), shards, rows_per_shard, width)
    fetched = np.full((len(ids), width), SENTINEL, np.uint8)
    for _ in range(2):  # the same arrays again, as at every step
        assert store.fetch_into(ids, fetched) == fetched.size
        assert fetched.view("<u8").ravel().tolist() == ids.tolist()


EMPTY_TOKENS = [
    # (case, tokens, history)
    ("empty list", [], 0),
    ("empty array", np.array([], np.int64), 0),
    ("all history", [5, 6], 2),
    ("no rows", np.zeros((0, 3), np.uint32), 2),
    ("rows of history alone", np.zeros((4, 2), np.uint32), 2),
    ("rows of no tokens", np.zeros((3, 0), np.int32), 0),
]


@pytest.mark.parametrize("tokens, history", [case[1:] for case in EMPTY_TOKENS],
                         ids=[case[0] for case in EMPTY_TOKENS])
def test_nothing_to_hash_returns_0_and_writes_nothing(tokens, history):
    assert call_into(lambda out: rowids_into(tokens, 1, out, history=history),
                     plain(sentinels), 0, unit=8) == (0, b"")
    assert rowids_into(tokens, 1, bytearray(), history=history) == 0
    # `out` is still checked.
    with pytest.raises(TypeError) as caught:
        rowids_into(tokens, 1, b"", history=history)
    assert str(caught.value) == f"argument 'out': 'bytes' object cannot be converted to '{TARGET}'"


def test_rowids_into_matches_the_definition_over_long_pad_heavy_rows():
    # Long enough to be hashed with the interpreter lock released, in many blocks.
    rng = random.Random(7)
    rows = [[rng.choice([PAD, PAD, 0, 2**32 - 1, rng.randrange(300_000)]) for _ in range(2500)]
            for _ in range(4)]
    ids = np.zeros(4 * 2497 * 16 + 3, np.uint64)
    ids[-3:] = 2**64 - 1
    assert rowids_into(np.array(rows, np.uint32), 1, ids, history=3) == 4 * 2497 * 16
    assert ids[:-3].tolist() == flattened(rows, 3)
    assert ids[-3:].tolist() == [2**64 - 1] * 3


# --- ids and tokens converted as the calls beside them convert them -------------------------

def released_memoryview():
    items = memoryview(b"\x01\x02")
    items.release()
    return items


def conversion_cases():
    """(id, a function making the object): every kind of integer sequence the conversion
    tests of test_integer_buffers.py give the existing calls, good and bad."""
    cases = list(buffers.CASES)
    cases += [(f"memoryview {name}", case[0])
              for name, case in buffers.ORDERED_INTEGER_FORMATS.items()]
    cases += [(f"memoryview {name}", make) for name, make in buffers.UNREADABLE_FORMATS.items()]
    cases += [(f"subclass of {name}", make) for name, make in buffers.SUBCLASSES]
    cases += [(f"list {name}", lambda c=change: buffers.list_with_a_change(c))
              for name, change in buffers.LIST_CHANGES.items()]
    cases += [(f"claimed length {name}", make) for name, make in buffers.CLAIMED_LENGTHS.items()]
    cases += [
        ("released memoryview", released_memoryview),
        ("length that fails", lambda: buffers.NoLength(buffers.SMALL)),
        ("length 2**62 claimed", lambda: buffers.ClaimsLength(buffers.SMALL, 2**62)),
        ("str", lambda: "12"), ("int", lambda: 5), ("None", lambda: None),
        ("generator", lambda: (i for i in [1, 2])), ("dict", lambda: {1: 2}),
        ("set", lambda: {1, 2}), ("list with a float", lambda: [1, 1.0]),
        ("list with None", lambda: [1, None]), ("list with -1", lambda: [1, -1]),
        ("list with 2**32", lambda: [1, 2**32]), ("list with 2**64", lambda: [1, 2**64]),
        ("list out of range", lambda: [0, 299, 300, 301]),
        ("list, largest id", lambda: [2**64 - 1]),
    ]
    return cases


CONVERSION_CASES = conversion_cases()


def result_bytes(call):
    """What `call` returned, as the bytes a call into `out` writes: rows and records as
    they are, row ids as native uint64."""
    result = call()
    if isinstance(result, list):
        return np.array(result, np.uint64).reshape(-1).tobytes()
    return result


def into_outcome(call, unit):
    out = sentinels(1 << 16)

    def written_bytes():
        written = call(out)
        assert out[written * unit:] == sentinels(len(out) - written * unit)
        return bytes(out[:written * unit])

    return buffers.outcome(written_bytes)


PAIRS = {
    # (the existing call, the new one, the bytes of each unit the new one returns)
    "fetch_into": (lambda store, view, items: store.fetch(items),
                   lambda store, view, items, out: store.fetch_into(items, out), 1),
    "read_records_into": (lambda store, view, items: view.read_records(items),
                          lambda store, view, items, out: view.read_records_into(items, out), 1),
    "rowids_into": (lambda store, view, items: _tarnwell.rowids_for_seq(items, 1),
                    lambda store, view, items, out: rowids_into(items, 1, out), 8),
}


@pytest.mark.parametrize("pair", PAIRS)
@pytest.mark.parametrize("make", [case[1] for case in CONVERSION_CASES],
                         ids=[case[0] for case in CONVERSION_CASES])
def test_ids_convert_and_fail_as_for_the_call_beside(targets, make, pair):
    """The same object gives the new call what it gives the existing one: the same bytes,
    or the same exception (type, arguments, and its cause's)."""
    store, view = targets
    existing, new, unit = PAIRS[pair]
    items = make()
    if pair == "rowids_into" and is_matrix(items):
        return  # read as rows: the two-dimensional tests below
    expected = buffers.outcome(lambda: result_bytes(lambda: existing(store, view, items)))
    assert into_outcome(lambda out: new(store, view, make(), out), unit) == expected


@pytest.fixture(scope="module")
def targets(tmp_path_factory):
    """test_integer_buffers.py's store and view: 300 rows and records of 2 bytes."""
    directory = tmp_path_factory.mktemp("conversions")
    store = Store(write_store(directory / "store", 2, buffers.ROWS // 2, 2), 2,
                  buffers.ROWS // 2, 2)
    (directory / "records.bin").write_bytes(bytes((i * 131 + 7) & 0xFF
                                                  for i in range(2 * buffers.ROWS)))
    (directory / "records.manifest.json").write_text('{"slot_bytes": 2}')
    return store, View(str(directory / "records.bin"))


def matrix_with(dtype, bad):
    """2-D tokens of `dtype` whose items are good but those `bad` places: {(r, c): value}."""
    tokens = np.full((3, 4), 5, dtype)
    for place, value in bad.items():
        tokens[place] = value
    return tokens


MATRIX_ITEM_ERRORS = [
    # (case, tokens): the error is the one the rows give rowids_for_seq as one sequence.
    ("negative int8", matrix_with(np.int8, {(1, 2): -1})),
    ("negative int64", matrix_with(np.int64, {(2, 0): -(2**63)})),
    ("uint64 2**32", matrix_with(np.uint64, {(0, 3): 2**32})),
    ("int64 2**63-1", matrix_with(np.int64, {(0, 1): 2**63 - 1})),
    # The first bad item row after row: the row-0 item above 2**32-1, not the earlier
    # column's negative one in row 1.
    ("first bad item row after row", matrix_with(np.int64, {(0, 3): 2**32, (1, 0): -1})),
    ("first bad item, column slice", matrix_with(np.int64, {(0, 0): -1, (1, 3): 2**40})[:, 1:]),
    ("first bad item, reversed rows", matrix_with(np.int64, {(0, 0): -1, (2, 1): 2**40})[::-1]),
]


@pytest.mark.parametrize("tokens", [case[1] for case in MATRIX_ITEM_ERRORS],
                         ids=[case[0] for case in MATRIX_ITEM_ERRORS])
def test_a_bad_item_of_two_dimensional_tokens_fails_as_in_one_sequence(tokens):
    expected = buffers.outcome(lambda: _tarnwell.rowids_for_seq(tokens.ravel().tolist(), 1))
    assert expected[0] == "raised" and expected[1] is OverflowError
    out = sentinels(4096)
    assert buffers.outcome(lambda: rowids_into(tokens, 1, out))[:3] == expected[:3]
    assert out == sentinels(4096)


@pytest.mark.parametrize("shape, dtype", [((2**31, 2**31), np.uint8), ((2**61, 1), np.int16),
                                          ((1, 2**61), np.uint16)])
def test_token_rows_claiming_more_items_than_memory_holds_are_memory_error(shape, dtype):
    """A broadcast array holds one item and claims any shape: more items than any vector
    can hold are refused before anything is allocated or written."""
    out = sentinels(4096)
    with pytest.raises(MemoryError):
        rowids_into(np.broadcast_to(dtype(1), shape), 1, out)
    assert out == sentinels(4096)
    assert rowids_into(np.ones((2, 3), dtype), 1, out) == 96


MATRIX_TYPE_ERRORS = [
    # (case, tokens, the message after "argument 'tokens': ", or None for any)
    ("float64", np.zeros((2, 3)), "a buffer of format 'd' cannot be taken as sequences of "
                                  "integers"),
    ("float32, a column slice", np.zeros((2, 3), np.float32)[:, 1:],
     "a buffer of format 'f' cannot be taken as sequences of integers"),
    ("bool", np.zeros((2, 3), bool), "a buffer of format '?' cannot be taken as sequences of "
                                     "integers"),
    ("object", np.zeros((2, 3), object), "a buffer of format 'O' cannot be taken as sequences "
                                         "of integers"),
    ("3-D int64", np.zeros((2, 3, 4), np.int64), "a buffer of 3 dimensions cannot be taken as "
                                                 "sequences of integers (one or two dimensions)"),
    ("3-D memoryview", memoryview(bytes(24)).cast("B", [2, 3, 4]),
     "a buffer of 3 dimensions cannot be taken as sequences of integers (one or two "
     "dimensions)"),
    ("datetime64", np.zeros((2, 3), "datetime64[s]"), None),  # exports no buffer: iterated
    ("list of lists", [[1, 2], [3, 4]], None),
]


@pytest.mark.parametrize("tokens, message", [case[1:] for case in MATRIX_TYPE_ERRORS],
                         ids=[case[0] for case in MATRIX_TYPE_ERRORS])
def test_tokens_that_are_no_integer_rows_are_a_type_error(tokens, message):
    out = sentinels(4096)
    with pytest.raises(TypeError) as caught:
        rowids_into(tokens, 1, out)
    assert str(caught.value).startswith("argument 'tokens': ")
    if message is not None:
        assert str(caught.value) == f"argument 'tokens': {message}"
    assert type(caught.value.__cause__) is TypeError
    assert out == sentinels(4096)


# --- refused buffers ------------------------------------------------------------------------

def read_only_array():
    items = np.zeros(256, np.uint8)
    items.flags.writeable = False
    return items


def variable_width_strings(count):
    if not hasattr(np.dtypes, "StringDType"):
        pytest.skip("numpy before 2.0 has no StringDType")
    return np.array([""] * count, np.dtypes.StringDType())


OUT_REFUSED = [
    # (case, a function making `out`, the type of the exporter's own error or None)
    ("bytes", lambda: bytes(256), BufferError),
    ("str", lambda: "x" * 256, TypeError),
    ("None", lambda: None, TypeError),
    ("int", lambda: 256, TypeError),
    ("list", lambda: [0] * 256, TypeError),
    ("read-only ndarray over bytes", lambda: np.frombuffer(bytes(256), np.uint8), ValueError),
    ("ndarray made read-only", read_only_array, ValueError),
    ("strided ndarray", lambda: np.zeros(512, np.uint8)[::2], ValueError),
    ("ndarray, a column slice", lambda: np.zeros((64, 8), np.uint8)[:, :4], ValueError),
    ("Fortran-order ndarray", lambda: np.zeros((16, 16), np.uint8, order="F"), ValueError),
    ("broadcast ndarray", lambda: np.broadcast_to(np.uint8(0), (256,)), ValueError),
    ("datetime64 ndarray", lambda: np.zeros(64, "datetime64[s]"), ValueError),
    ("timedelta64 ndarray", lambda: np.zeros(64, "timedelta64[ms]"), ValueError),
    ("ndarray with a datetime64 field", lambda: np.zeros(16, [("a", "<i4"), ("t", "M8[s]")]),
     ValueError),
    ("ndarray of numpy's variable-width strings", lambda: variable_width_strings(16), ValueError),
    ("strided memoryview", lambda: memoryview(bytearray(512))[::2], BufferError),
    ("read-only memoryview", lambda: memoryview(bytearray(256)).toreadonly(), BufferError),
    ("read-only mmap", lambda: mmap.mmap(-1, 256, prot=mmap.PROT_READ), BufferError),
    ("ndarray of objects", lambda: np.zeros(64, object), None),
    ("ndarray with a field of objects", lambda: np.zeros(16, [("a", "<i8"), ("b", "O")]), None),
    ("ndarray with subarrays of objects", lambda: np.zeros(16, [("a", "O", (2,))]), None),
    ("ctypes array of objects", lambda: (ctypes.py_object * 64)(*range(64)), None),
]

CALLS = {
    # Two rows, records or tokens of good ids: the call would write 24, 24 or 256 bytes.
    "fetch_into": lambda store, view, out: store.fetch_into([1, 2], out),
    "read_records_into": lambda store, view, out: view.read_records_into([1, 2], out),
    "rowids_into": lambda store, view, out: rowids_into([1, 2], 1, out),
}


def snapshot(out):
    """What `out` holds, by whatever means its type offers."""
    if isinstance(out, np.ndarray):
        return out.copy() if out.dtype.hasobject else out.tobytes()
    if isinstance(out, ctypes.Array):
        return [item for item in out]
    if isinstance(out, mmap.mmap):
        return out[:]
    return out if out is None or isinstance(out, (int, str, bytes, list)) else bytes(out)


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("make, cause", [case[1:] for case in OUT_REFUSED],
                         ids=[case[0] for case in OUT_REFUSED])
def test_out_that_is_no_writable_contiguous_buffer_is_refused(sample, view, make, cause, call):
    out = make()
    before = snapshot(out)
    with pytest.raises(TypeError) as caught:
        CALLS[call](sample[0], view, out)
    assert str(caught.value) == (f"argument 'out': '{type(out).__name__}' object cannot be "
                                 f"converted to '{TARGET}'")
    assert type(caught.value.__cause__) is (type(None) if cause is None else cause)
    after = snapshot(out)
    if isinstance(before, np.ndarray):
        assert (after == before).all()  # objects compared: no pointer was overwritten
    else:
        assert after == before


# Every kind of numpy dtype that numpy exports as a buffer, each filled with the result's
# bytes whatever its items mean (the refused kinds are above: objects, datetime64,
# timedelta64 and variable-width strings).
NUMPY_DTYPES_TAKEN = ["bool", "int8", "uint16", "int32", "uint64", ">i8", "float16", "float32",
                      "float64", "longdouble", "complex64", "complex128", "clongdouble", "S5",
                      "U3", "V7", [("a", "<i4"), ("Odd", "f2"), ("c", "S3")]]

RESULT_BYTES = {
    # What each call of CALLS writes, and in what unit its count is.
    "fetch_into": (lambda store, view: store.fetch([1, 2]), 1),
    "read_records_into": (lambda store, view: view.read_records([1, 2]), 1),
    "rowids_into": (lambda store, view: np.array(_tarnwell.rowids_for_seq([1, 2], 1),
                                                 np.uint64).tobytes(), 8),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("dtype", NUMPY_DTYPES_TAKEN, ids=str)
def test_out_of_every_dtype_numpy_exports_is_filled(sample, view, dtype, call):
    result, unit = RESULT_BYTES[call]
    expected = result(sample[0], view)
    written, got = call_into(lambda out: CALLS[call](sample[0], view, out), numpy_out(dtype),
                             len(expected), unit)
    assert (written * unit, got) == (len(expected), expected)


# --- `out` too small ------------------------------------------------------------------------

@pytest.fixture
def wide(tmp_path):
    """A store of rows of 80 bytes and a view of records of 2560 (the default), on this
    test's thread."""
    store = Store(write_store(tmp_path / "store", 1, 4, 80), 1, 4, 80)
    (tmp_path / "records.bin").write_bytes(patterned(2560 * 4))
    return store, View(str(tmp_path / "records.bin"))


TOO_SMALL = [
    # (case, call with `out`, bytes of `out`, message after "out holds N bytes, ")
    ("2 rows into 100 bytes", lambda s, v, out: s.fetch_into([0, 1], out), 100,
     "too few for 2 rows of 80 bytes (160 bytes)"),
    ("2 rows into one byte too few", lambda s, v, out: s.fetch_into(np.array([3, 3]), out), 159,
     "too few for 2 rows of 80 bytes (160 bytes)"),
    ("a row into nothing", lambda s, v, out: s.fetch_into(range(1), out), 0,
     "too few for 1 rows of 80 bytes (80 bytes)"),
    ("3 records", lambda s, v, out: v.read_records_into([0, 3, 0], out), 7679,
     "too few for 3 records of 2560 bytes (7680 bytes)"),
    ("a record into nothing", lambda s, v, out: v.read_records_into((2,), out), 0,
     "too few for 1 records of 2560 bytes (2560 bytes)"),
    ("2 tokens", lambda s, v, out: rowids_into([1, 2], 1, out), 255,
     "too few for 32 row ids of 8 bytes (256 bytes)"),
    ("a decoding step", lambda s, v, out: rowids_into(np.ones((32, 3), np.uint32), 1, out,
                                                      history=2), 4095,
     "too few for 512 row ids of 8 bytes (4096 bytes)"),
]

TOO_SMALL_KINDS = {
    # Each holds `size` bytes, or the whole items of 8 bytes that fit in them.
    "bytearray": plain(sentinels),
    "memoryview at an odd address": OUT_KINDS["memoryview at an odd address"],
    "ndarray float64": lambda size: numpy_out(np.float64)(size // 8 * 8),
    "mmap, anonymous": anonymous_mmap,
}


@pytest.mark.parametrize("out_kind", TOO_SMALL_KINDS)
@pytest.mark.parametrize("call, size, message", [case[1:] for case in TOO_SMALL],
                         ids=[case[0] for case in TOO_SMALL])
def test_out_too_small_is_a_value_error_and_nothing_is_written(wide, call, size, message,
                                                               out_kind):
    store, view = wide
    if size == 0 and out_kind == "mmap, anonymous":
        pytest.skip("no mapping of no bytes")
    out, read_back = TOO_SMALL_KINDS[out_kind](size)
    before = read_back()
    with pytest.raises(ValueError) as caught:
        call(store, view, out)
    assert type(caught.value) is ValueError
    assert str(caught.value) == f"out holds {len(before)} bytes, {message}"
    assert read_back() == before


def test_exactly_the_room_needed_is_enough(wide):
    store, view = wide
    out = bytearray(160)
    assert store.fetch_into([3, 0], out) == 160
    assert out == row_bytes(3, 80) + row_bytes(0, 80)
    out = bytearray(2560)
    assert view.read_records_into([1], out) == 2560
    assert out == patterned(2560 * 4)[2560:5120]
    out = np.empty(32, np.uint64)
    assert rowids_into([1, 2], 1, out) == 32
    assert out.reshape(2, 16).tolist() == ROWS_ONE_TWO


def test_a_request_whose_size_passes_2_to_the_64_is_too_large_for_any_out(tmp_path):
    store = Store(write_store(tmp_path / "store", 1, 4, 1), 1, 4, 2**62)
    out = sentinels(100)
    with pytest.raises(ValueError) as caught:
        store.fetch_into([0, 0, 0, 0], out)
    assert str(caught.value) == ("out holds 100 bytes, too few for 4 rows of "
                                 "4611686018427387904 bytes")
    assert out == sentinels(100)


# --- binding ---------------------------------------------------------------------------------

BINDING_ERRORS = [
    (lambda s, v, out: s.fetch_into(), "Store.fetch_into() missing 2 required positional "
                                       "arguments: 'rowids' and 'out'"),
    (lambda s, v, out: s.fetch_into([1]),
     "Store.fetch_into() missing 1 required positional argument: 'out'"),
    (lambda s, v, out: s.fetch_into(out=out),
     "Store.fetch_into() missing 1 required positional argument: 'rowids'"),
    (lambda s, v, out: s.fetch_into([1], out, 3),
     "Store.fetch_into() takes 2 positional arguments but 3 were given"),
    (lambda s, v, out: s.fetch_into([1], out, rowid=[1]),
     "Store.fetch_into() got an unexpected keyword argument 'rowid'"),
    (lambda s, v, out: s.fetch_into([1], out, rowids=[1]),
     "Store.fetch_into() got multiple values for argument 'rowids'"),
    (lambda s, v, out: s.fetch_into([1], out, out=out),
     "Store.fetch_into() got multiple values for argument 'out'"),
    (lambda s, v, out: v.read_records_into(), "View.read_records_into() missing 2 required "
                                              "positional arguments: 'indices' and 'out'"),
    (lambda s, v, out: v.read_records_into([1]),
     "View.read_records_into() missing 1 required positional argument: 'out'"),
    (lambda s, v, out: v.read_records_into([1], out, 0),
     "View.read_records_into() takes 2 positional arguments but 3 were given"),
    (lambda s, v, out: v.read_records_into([1], output=out),
     "View.read_records_into() got an unexpected keyword argument 'output'"),
    (lambda s, v, out: v.read_records_into([1], out, indices=[1]),
     "View.read_records_into() got multiple values for argument 'indices'"),
    (lambda s, v, out: rowids_into(), "rowids_into() missing 3 required positional arguments: "
                                      "'tokens', 'ple_spec', and 'out'"),
    (lambda s, v, out: rowids_into([1], 1),
     "rowids_into() missing 1 required positional argument: 'out'"),
    (lambda s, v, out: rowids_into([1], out=out, history=0),
     "rowids_into() missing 1 required positional argument: 'ple_spec'"),
    (lambda s, v, out: rowids_into([1], 1, out, 0, 0),
     "rowids_into() takes from 3 to 4 positional arguments but 5 were given"),
    (lambda s, v, out: rowids_into([1], 1, out, histories=0),
     "rowids_into() got an unexpected keyword argument 'histories'"),
    (lambda s, v, out: rowids_into([1], 1, out, 0, history=0),
     "rowids_into() got multiple values for argument 'history'"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS,
                         ids=[message for _, message in BINDING_ERRORS])
def test_binding_errors(sample, view, call, message):
    out = sentinels(4096)
    with pytest.raises(TypeError) as caught:
        call(sample[0], view, out)
    assert str(caught.value) == message
    assert out == sentinels(4096)
    out.append(0)  # not held


def test_every_argument_by_keyword(sample, view):
    store, _, _, content = sample
    out = bytearray(2 * WIDTH)
    assert store.fetch_into(out=out, rowids=[4, 0]) == 2 * WIDTH
    assert out == row_bytes(4, WIDTH) + row_bytes(0, WIDTH)
    assert view.read_records_into(out=out, indices=[4, 0]) == 2 * SLOT
    assert out == records(content, [4, 0])
    ids = np.empty(16, np.uint64)
    assert rowids_into(history=1, out=ids, ple_spec=1, tokens=[1, 2]) == 16
    assert ids.tolist() == ROWS_ONE_TWO[1]


def test_another_self_is_refused_by_the_method(sample, view):
    out = sentinels(64)
    for call in (lambda: Store.fetch_into(view, [1], out),
                 lambda: Store.fetch_into(5, [1], out),
                 lambda: View.read_records_into(sample[0], [1], out),
                 lambda: View.read_records_into(None, [1], out)):
        with pytest.raises(TypeError) as caught:
            call()
        assert not str(caught.value).startswith("argument ")
    assert out == sentinels(64)


def test_signatures():
    assert Store.fetch_into.__text_signature__ == "($self, rowids, out)"
    assert View.read_records_into.__text_signature__ == "($self, indices, out)"
    assert rowids_into.__text_signature__ == "(tokens, ple_spec, out, history=0)"
    assert not Store.fetch_into.__doc__ and not View.read_records_into.__doc__
    assert not rowids_into.__doc__


# --- the order of the checks -----------------------------------------------------------------

def ids_error(store_or_view, ids):
    """The error the existing call raises for `ids`."""
    call = store_or_view.fetch if isinstance(store_or_view, Store) else store_or_view.read_records
    outcome = buffers.outcome(lambda: call(ids))
    assert outcome[0] == "raised"
    return outcome[1], outcome[2][0]


OUT_TYPE_ERROR = (TypeError, f"argument 'out': 'bytes' object cannot be converted to '{TARGET}'")

CHECK_ORDER = [
    # (case, call given a good `out` and one of a byte, the exception, its message or the
    # start of it)
    ("ids before out's type", lambda s, v, good, small: s.fetch_into([1, "x"], b""),
     TypeError, "argument 'rowids': "),
    ("negative id before out's type", lambda s, v, good, small: s.fetch_into([1, -1], None),
     OverflowError, None),
    ("out's type before the ids' range", lambda s, v, good, small: s.fetch_into([1, 999], b""),
     *OUT_TYPE_ERROR),
    ("out's size before the ids' range", lambda s, v, good, small: s.fetch_into([1, 999], small),
     ValueError, "out holds 1 bytes, too few for 2 rows of 12 bytes (24 bytes)"),
    ("the ids' range", lambda s, v, good, small: s.fetch_into([1, 999, 998], good),
     OSError, "row id 999 out of range (total rows 120)"),
    ("indices before out's type", lambda s, v, good, small: v.read_records_into([None], b""),
     TypeError, "argument 'indices': "),
    ("out's type before the indices' range",
     lambda s, v, good, small: v.read_records_into([120], b""), *OUT_TYPE_ERROR),
    ("out's size before the indices' range",
     lambda s, v, good, small: v.read_records_into([0, 120], small),
     ValueError, "out holds 1 bytes, too few for 2 records of 12 bytes (24 bytes)"),
    ("the indices' range", lambda s, v, good, small: v.read_records_into([0, 120, 121], good),
     OSError, "view record index 120 out of range (count 120)"),
    ("tokens first", lambda s, v, good, small: rowids_into("12", 1.0, b"", "x"),
     TypeError, "argument 'tokens': "),
    ("ple_spec's type second", lambda s, v, good, small: rowids_into([1], 1.0, b"", "x"),
     TypeError, "argument 'ple_spec': "),
    ("ple_spec too large for its type", lambda s, v, good, small: rowids_into([1], 2**32, b""),
     OverflowError, "out of range integral type conversion attempted"),
    ("negative ple_spec", lambda s, v, good, small: rowids_into([1], -1, b""),
     OverflowError, None),
    ("out's type third, before ple_spec's value",
     lambda s, v, good, small: rowids_into([1], 2, b"", "x"), *OUT_TYPE_ERROR),
    ("history's type fourth", lambda s, v, good, small: rowids_into([1], 2, good, "x"),
     TypeError, "argument 'history': "),
    ("history a float", lambda s, v, good, small: rowids_into([1], 2, good, 1.0),
     TypeError, "argument 'history': "),
    ("negative history", lambda s, v, good, small: rowids_into([1], 2, good, -1),
     OverflowError, None),
    ("history beyond 64 bits", lambda s, v, good, small: rowids_into([1], 1, good, 2**64),
     OverflowError, None),
    ("ple_spec's value before history's length",
     lambda s, v, good, small: rowids_into([1], 2, small, 5),
     NotImplementedError, "only PLE_QWEN_V1=1 is implemented"),
    ("ple_spec 0", lambda s, v, good, small: rowids_into([1], 0, good),
     NotImplementedError, "only PLE_QWEN_V1=1 is implemented"),
    ("history's length before out's size", lambda s, v, good, small: rowids_into([1], 1, small, 5),
     ValueError, "history of 5 tokens is longer than the sequences (1 tokens each)"),
    ("history longer than the rows",
     lambda s, v, good, small: rowids_into(np.ones((4, 3), np.int8), 1, good, 4),
     ValueError, "history of 4 tokens is longer than the sequences (3 tokens each)"),
    ("out's size last", lambda s, v, good, small: rowids_into([1], 1, small, 0),
     ValueError, "out holds 1 bytes, too few for 16 row ids of 8 bytes (128 bytes)"),
]


@pytest.mark.parametrize("call, exception, message", [case[1:] for case in CHECK_ORDER],
                         ids=[case[0] for case in CHECK_ORDER])
def test_checks_come_in_order_and_write_nothing(sample, view, call, exception, message):
    good, small = sentinels(4096), sentinels(1)
    with pytest.raises(exception) as caught:
        call(sample[0], view, good, small)
    assert type(caught.value) is exception
    if message is not None and message.endswith(": "):
        assert str(caught.value).startswith(message)
        assert caught.value.__cause__ is not None  # the error without the argument's name
    elif message is not None:
        assert str(caught.value) == message
    else:
        assert not str(caught.value).startswith("argument ")
    assert (good, small) == (sentinels(4096), sentinels(1))
    good.append(0)  # neither is held any more
    small.append(0)


def test_an_id_out_of_range_fails_exactly_as_in_fetch(sample, view):
    store = sample[0]
    for ids in ([TOTAL_ROWS], [0, 119, 125, 121], [2**64 - 1], np.array([7, 120], np.uint16)):
        out = sentinels(4096)
        with pytest.raises(OSError) as caught:
            store.fetch_into(ids, out)
        assert type(caught.value) is OSError and caught.value.errno is None
        assert (OSError, caught.value.args[0]) == ids_error(store, ids)
        assert caught.value.args == (f"row id {[i for i in map(int, ids) if i >= TOTAL_ROWS][0]} "
                                     f"out of range (total rows {TOTAL_ROWS})",)
        with pytest.raises(OSError) as caught:
            view.read_records_into(ids, out)
        assert (OSError, caught.value.args[0]) == ids_error(view, ids)
        assert out == sentinels(4096)


def test_integer_arguments_of_other_kinds(sample):
    ids = np.empty(32, np.uint64)
    assert rowids_into([1, 2], np.uint8(1), ids, history=np.int8(0)) == 32
    assert ids.reshape(2, 16).tolist() == ROWS_ONE_TWO
    assert rowids_into([1, 2], True, ids, history=True) == 16
    assert ids[:16].tolist() == ROWS_ONE_TWO[1]


def test_calls_leave_no_reference_and_no_export_behind(sample, view):
    store = sample[0]
    ids = np.array(REQUEST, np.uint64)
    out = sentinels(WIDTH * len(REQUEST))
    # Counted with no collection meanwhile: cycles left by earlier tests may hold the store.
    gc.collect()
    gc.disable()
    try:
        counts = sys.getrefcount(ids), sys.getrefcount(out), sys.getrefcount(store)
        for _ in range(3):
            store.fetch_into(ids, out)
            view.read_records_into(ids, out)
            rowids_into(ids[:1], 1, out)
            for call, error in ((lambda: store.fetch_into(ids, out[:-1]), ValueError),
                                (lambda: store.fetch_into(ids, b""), TypeError),
                                (lambda: view.read_records_into(ids + RECORDS, out), OSError)):
                try:
                    call()
                except error:
                    pass
                else:
                    raise AssertionError("the call did not fail")
        assert (sys.getrefcount(ids), sys.getrefcount(out), sys.getrefcount(store)) == counts
    finally:
        gc.enable()
    out.append(0)


# --- ids in the memory of `out` ----------------------------------------------------------------
# Rows of 16 bytes over ids of 8: row k lands on ids 2k and 2k + 1, which the calls read
# later (and jobs of a large request read elsewhere), so ids read from `out` after the
# first rows were written would be those rows' bytes.

SHARED_SIZES = [7, 6000]


@pytest.fixture(scope="module")
def sixteen(tmp_path_factory):
    """A store and a view file of rows of 16 bytes."""
    directory = tmp_path_factory.mktemp("shared")
    store_dir = write_store(directory / "store", 4, 50, 16)
    with open(os.path.join(store_dir, "shard_000.manifest.json"), "w") as f:
        f.write('{"slot_bytes": 16}')
    return Store(store_dir, 4, 50, 16), os.path.join(store_dir, "shard_000.bin")


def shared_request(size, limit):
    rng = random.Random(size)
    return [rng.randrange(limit) for _ in range(size)]


@pytest.mark.parametrize("size", SHARED_SIZES)
@pytest.mark.parametrize("how", ["the same ndarray", "a memoryview of the same bytearray"])
@pytest.mark.parametrize("call", ["fetch_into", "read_records_into"])
def test_ids_sharing_out_are_read_as_they_were_on_entry(sixteen, call, how, size):
    store, view_path = sixteen
    source = store if call == "fetch_into" else View(view_path)
    request = shared_request(size, 200 if call == "fetch_into" else 50)
    expected = (store.fetch if call == "fetch_into" else source.read_records)(request)
    if how == "the same ndarray":
        out = np.zeros(2 * size, np.uint64)
        out[:size] = request
        ids = out[:size]
    else:
        out = bytearray(16 * size)
        out[:8 * size] = np.array(request, np.uint64).tobytes()
        ids = memoryview(out)[:8 * size].cast("Q")
    assert getattr(source, call)(ids, out) == 16 * size
    assert bytes(out) == expected


@pytest.mark.parametrize("history", [0, 2])
@pytest.mark.parametrize("rows", [1, 32, 700])
def test_tokens_sharing_out_are_read_as_they_were_on_entry(rows, history):
    """The first row's ids land on the tokens of the rows after it."""
    rng = random.Random(rows)
    tokens = np.array([[rng.choice([PAD, rng.randrange(2**32)]) for _ in range(3)]
                       for _ in range(rows)], np.uint32)
    expected = flattened(tokens.tolist(), history)
    out = np.zeros(len(expected), np.uint64)
    shared = out.view(np.uint32)[:tokens.size].reshape(tokens.shape)
    shared[:] = tokens
    assert rowids_into(shared, 1, out, history=history) == len(expected)
    assert out.tolist() == expected
    # A column slice of the shared memory, as a decoding step takes its last columns.
    wide = np.zeros((rows, 5), np.uint32)
    wide[:, 2:] = tokens
    out = np.zeros(max(len(expected), wide.size // 2), np.uint64)
    shared = out.view(np.uint32)[:wide.size].reshape(wide.shape)
    shared[:] = wide
    assert rowids_into(shared[:, -3:], 1, out, history=history) == len(expected)
    assert out[:len(expected)].tolist() == expected


# --- the interpreter lock and `out` during the call -------------------------------------------

def long_calls(directory):
    """Calls that run long enough for another thread to get the lock meanwhile, each with
    what it must have written."""
    shards, rows_per_shard, width = 8, 4096, 256
    store_dir = write_store(os.path.join(directory, "store"), shards, rows_per_shard, width)
    with open(os.path.join(store_dir, "shard_000.manifest.json"), "w") as f:
        f.write('{"slot_bytes": 4096}')
    store = Store(store_dir, shards, rows_per_shard, width, 1)
    reader = PlainReader(store_dir, shards, rows_per_shard, width)
    request = np.arange(shards * rows_per_shard, dtype=np.uint64)
    request = np.concatenate([request, request[::-1]])
    records = np.array([(k * 7919) % 256 for k in range(4096)], np.uint64)
    with open(os.path.join(store_dir, "shard_000.bin"), "rb") as f:
        content = f.read()
    tokens = np.random.default_rng(5).integers(0, 2**32, (200, 1000), np.uint32)
    return {
        "fetch_into": (lambda out: store.fetch_into(request, out),
                       len(request) * width, reader.rows(request.tolist())),
        "read_records_into": (lambda out: View(os.path.join(store_dir, "shard_000.bin"))
                              .read_records_into(records, out), len(records) * 4096,
                              b"".join(content[4096 * i:4096 * (i + 1)] for i in records)),
        "rowids_into": (lambda out: 8 * rowids_into(tokens, 1, out, history=1),
                        200 * 999 * 16 * 8, None),
    }


@pytest.mark.parametrize("call", ["fetch_into", "read_records_into", "rowids_into"])
def test_other_threads_run_while_the_call_reads_or_hashes(tmp_path, call):
    run, size, expected = long_calls(str(tmp_path))[call]
    out = np.full(size + TAIL, SENTINEL, np.uint8)
    # Eight calls into the same buffer, as a server makes them, each one long enough.
    written, during = progress_of_other_threads_during(lambda: [run(out) for _ in range(8)])
    assert written == [size] * 8
    assert during > 0
    if expected is not None:
        assert out[:size].tobytes() == expected
    assert (out[size:] == SENTINEL).all()


def poke_bytearray(out):
    """Grows `out` by a byte of SENTINEL and shrinks it back: BufferError while it is
    exported (when the call takes `out` in between, the byte stays)."""
    out.append(SENTINEL)
    out.pop()


def poke_mmap(out):
    out.resize(len(out))  # BufferError while exported; otherwise changes nothing


@pytest.mark.parametrize("kind", ["bytearray", "mmap"])
@pytest.mark.parametrize("call", ["fetch_into", "read_records_into"])
def test_out_stays_exported_for_the_whole_call(tmp_path, failing_fs, call, kind):  # noqa: F811
    """A call that reads from a slow file system on another thread: meanwhile this thread
    cannot resize `out`; once the call has returned, it can."""
    # A page each, every read answered 10 ms late; no page cache, so no read ahead: the
    # file system serves each row, and the call takes a second and a half at least.
    rows, width = 150, 4096
    backing = write_store(tmp_path / "backing", 1, rows, width)
    with open(os.path.join(backing, "shard_000.manifest.json"), "w") as f:
        f.write(f'{{"slot_bytes": {width}}}')
    mount = failing_fs(backing, {}, delay_ms=10, direct=True)

    def body():
        if kind == "bytearray":
            out, poke = sentinels(rows * width + TAIL), poke_bytearray
        else:
            out, poke = mmap.mmap(-1, rows * width + TAIL), poke_mmap
            out[:] = sentinels(len(out))
        outcome = {}

        def read():
            try:
                if call == "fetch_into":
                    store = Store(mount.root, 1, rows, width, threads=1)
                    outcome["written"] = store.fetch_into(range(rows), out)
                else:
                    view = View(os.path.join(mount.root, "shard_000.bin"))
                    outcome["written"] = view.read_records_into(range(rows), out)
            except BaseException as error:  # a thread that dies fails the test
                outcome["raised"] = repr(error)

        reader = threading.Thread(target=read)
        reader.start()
        refusal = None
        while refusal is None and reader.is_alive():
            try:
                poke(out)
            except BufferError as error:
                refusal = str(error)
        reader.join()
        poke(out)  # released now
        content = bytes(out)
        if kind == "mmap":
            out.close()
        return {"refusal": refusal, "outcome": outcome,
                "rows": content[:rows * width] == b"".join(row_bytes(r, width)
                                                            for r in range(rows)),
                "tail": content[rows * width:] == sentinels(len(content) - rows * width)}

    result = fork_and_run(body, timeout=120)
    assert result["refusal"] in ("Existing exports of data: object cannot be re-sized",
                                 "mmap can't resize with extant buffers exported.")
    assert result == {"refusal": result["refusal"], "outcome": {"written": rows * width},
                      "rows": True, "tail": True}


# --- files cut short and unreadable ----------------------------------------------------------

@pytest.mark.parametrize("new_size", [0, 1, 1750, 4096, 4150])
def test_rows_past_a_cut_read_as_zeros_as_in_fetch(tmp_path, new_size):
    rows_per_shard, width = 100, 50
    directory = write_store(tmp_path / "store", 2, rows_per_shard, width)
    store = Store(directory, 2, rows_per_shard, width)
    os.truncate(os.path.join(directory, "shard_001.bin"), new_size)
    request = [130, 134, 135, 181, 182, 199, 0, 99] * 3
    expected = expected_rows(request, rows_per_shard, width, [rows_per_shard * width, new_size])
    assert store.fetch(request) == expected
    for out_kind in ("bytearray", "ndarray float64", "mmap, anonymous"):
        # Into a buffer that held other rows before: zeros are written, not skipped.
        out, read_back = OUT_KINDS[out_kind](len(expected) + TAIL)
        tail = read_back()[len(expected):]
        assert store.fetch_into([1] * len(request), out) == len(expected)
        assert store.fetch_into(request, out) == len(expected)
        assert read_back() == expected + tail


@pytest.mark.parametrize("indices", [[9, 10], [39], [0, 35], [20] * 200, [3] * 50 + [10]])
def test_records_past_a_cut_fail_as_in_read_records(tmp_path, indices):
    content = patterned(100 * 40)
    (tmp_path / "emb.bin").write_bytes(content)
    (tmp_path / "emb.manifest.json").write_text('{"slot_bytes": 100}')
    view = View(str(tmp_path / "emb.bin"))
    os.truncate(tmp_path / "emb.bin", 1050)  # records 0 .. 9 whole
    with pytest.raises(OSError) as caught:
        view.read_records(indices)
    expected = caught.value.args
    assert expected == ("read_exact_at: eof inside buffer",)
    whole = [k % 10 for k in range(300)]
    out = sentinels(100 * len(whole) + TAIL)
    with pytest.raises(OSError) as caught:
        view.read_records_into(indices, out)
    assert type(caught.value) is OSError and caught.value.args == expected
    assert out[100 * len(indices):] == sentinels(len(out) - 100 * len(indices))
    assert view.read_records_into(whole, out) == 100 * len(whole)
    assert out[:100 * len(whole)] == b"".join(content[100 * i:100 * i + 100] for i in whole)


def test_a_failed_read_raises_the_systems_error_as_in_fetch(tmp_path):
    directory = write_store(tmp_path / "store", 3, 10, 4)
    os.remove(os.path.join(directory, "shard_001.bin"))
    os.mkdir(os.path.join(directory, "shard_001.bin"))  # opens, but every read fails
    store = Store(directory, 3, 10, 4)
    for request in ([0, 15, 29], [10], list(range(30)) * 200):
        out = sentinels(4 * len(request) + TAIL)
        with pytest.raises(OSError) as caught:
            store.fetch_into(request, out)
        assert type(caught.value) is OSError
        assert caught.value.args == (system_error_text(21),)  # EISDIR, as fetch gives it
        assert buffers.outcome(lambda: store.fetch(request))[1:3] == (OSError,
                                                                      caught.value.args)
        assert out[4 * len(request):] == sentinels(TAIL)
    out = sentinels(8)
    assert store.fetch_into([0, 29], out) == 8
    assert out == row_bytes(0, 4) + row_bytes(29, 4)
