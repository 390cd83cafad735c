"""Integer sequences given as buffers (numpy arrays, array.array, memoryview, bytes): every
callable that takes a sequence of integers returns exactly what it returns, and raises
exactly what it raises, for the same items given one by one through iteration."""

import array
import ctypes
import struct
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import _tarnwell
from support import write_store

ROWS = 300  # rows of the store and records of the view: every small item is valid
SMALL = [0, 1, 7, 100, 127, 3]


class Iterated:
    """The items of `items` as a plain Python sequence: the conversion iterates it and
    converts each item on its own, whatever buffer `items` may export."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        return iter(self.items)


class NoLength:
    """A sequence whose length cannot be told: its items are still those its __getitem__
    gives, from index 0 to the first IndexError."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        raise ValueError("no length")


class IteratedNoLength(NoLength, Iterated):
    """As NoLength, iterated through its own __iter__."""


@pytest.fixture(scope="module")
def targets(tmp_path_factory):
    directory = tmp_path_factory.mktemp("buffers")
    store = _tarnwell.Store(write_store(directory / "store", 2, ROWS // 2, 2), 2, ROWS // 2, 2)
    records = bytes((i * 131 + 7) & 0xFF for i in range(2 * ROWS))
    (directory / "records.bin").write_bytes(records)
    (directory / "records.manifest.json").write_text('{"slot_bytes": 2}')
    view = _tarnwell.View(str(directory / "records.bin"))
    return store, view


CALLS = {
    "Store.fetch": lambda store, view, items: store.fetch(items),
    "View.read_records": lambda store, view, items: view.read_records(items),
    "rowids_for_seq": lambda store, view, items: _tarnwell.rowids_for_seq(items, 1),
    "with_history(history)":
        lambda store, view, items: _tarnwell.rowids_for_seq_with_history(items, [5, 9], 1),
    "with_history(tokens)":
        lambda store, view, items: _tarnwell.rowids_for_seq_with_history([5, 9], items, 1),
}


def outcome(call):
    """What a call returned, or the type and arguments of what it raised and of its cause."""
    try:
        return ("returned", call())
    except Exception as error:  # noqa: BLE001 - every exception is part of the outcome
        cause = error.__cause__
        return ("raised", type(error), error.args,
                type(cause), None if cause is None else cause.args)


def signed_limits(bits):
    return -(2 ** (bits - 1)), 2 ** (bits - 1) - 1


# --- the cases: (id, a function making the object) ------------------------------------------

INTEGER_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                  "longlong", "ulonglong", "intc", "uintc", "intp"]


def numpy_cases():
    cases = []
    for dtype in INTEGER_DTYPES:
        info = np.iinfo(dtype)
        cases += [
            (f"ndarray {dtype}", lambda d=dtype: np.array(SMALL, d)),
            (f"ndarray {dtype} max", lambda d=dtype, m=info.max: np.array([1, m], d)),
            (f"ndarray {dtype} every other", lambda d=dtype: np.arange(40, dtype=d)[::2]),
            (f"ndarray {dtype} reversed", lambda d=dtype: np.arange(40, dtype=d)[::-1]),
        ]
        if info.min < 0:
            cases += [
                (f"ndarray {dtype} -1", lambda d=dtype: np.array([5, -1, 6], d)),
                (f"ndarray {dtype} min", lambda d=dtype, m=info.min: np.array([2, m], d)),
            ]
    cases += [
        ("ndarray int64 2**32-1", lambda: np.array([3, 2**32 - 1], np.int64)),
        ("ndarray int64 2**32", lambda: np.array([3, 2**32], np.int64)),
        ("ndarray uint64 2**32", lambda: np.array([2**32, 3], np.uint64)),
        ("ndarray uint64 2**64-1", lambda: np.array([4, 2**64 - 1], np.uint64)),
        ("ndarray int64 2**63-1", lambda: np.array([2**63 - 1], np.int64)),
        ("ndarray int64 every third backwards", lambda: np.arange(60, dtype=np.int64)[50:2:-3]),
        ("ndarray int32 column of 2-D", lambda: np.arange(60, dtype=np.int32).reshape(20, 3)[:, 1]),
        ("ndarray read-only", lambda: np.frombuffer(struct.pack("3q", 4, 0, 9), np.int64)),
        ("ndarray big-endian >i8", lambda: np.array([1, 2, 258], ">i8")),
        ("ndarray big-endian >u2", lambda: np.array([1, 2, 258], ">u2")),
        ("ndarray little-endian <i4", lambda: np.array([1, 2, 258], "<i4")),
        ("ndarray unaligned =q", lambda: unaligned_int64([6, 1, 2**40])),
        ("ndarray bool", lambda: np.array([True, False, True])),
        ("ndarray float64", lambda: np.array([1.0, 2.0])),
        ("ndarray float32 empty", lambda: np.array([], np.float32)),
        ("ndarray complex", lambda: np.array([1 + 0j])),
        ("ndarray object ints", lambda: np.array([1, 2, 3], dtype=object)),
        ("ndarray object negative", lambda: np.array([1, -2], dtype=object)),
        ("ndarray datetime64", lambda: np.array([1, 2], "datetime64[s]")),
        ("ndarray datetime64 empty", lambda: np.array([], "datetime64[s]")),  # no buffer
        ("ndarray str", lambda: np.array(["1", "2"])),
        ("ndarray 0-d", lambda: np.array(5)),
        ("ndarray empty int64", lambda: np.array([], np.int64)),
    ]
    return cases


def unaligned_int64(values):
    """An int64 array whose items start at odd addresses; numpy exports it as '=q'."""
    records = np.zeros(len(values), dtype=[("pad", "u1"), ("value", "<i8")])
    records["value"] = values
    items = records["value"]
    assert not items.flags.aligned and memoryview(items).format == "=q"
    return items


# The typecode of an array of characters ('u' is deprecated from 3.13, where 'w' came).
CHARACTER_CODE = "w" if sys.version_info >= (3, 13) else "u"


def array_cases():
    cases = []
    for code in "bBhHiIlLqQ":
        bits = 8 * array.array(code).itemsize
        low, high = signed_limits(bits) if code.islower() else (0, 2**bits - 1)
        cases += [
            (f"array {code}", lambda c=code: array.array(c, SMALL)),
            (f"array {code} max", lambda c=code, m=high: array.array(c, [2, m])),
            (f"memoryview of array {code}, every other", lambda c=code: memoryview(array.array(c, range(30)))[::2]),
        ]
        if low < 0:
            cases += [
                (f"array {code} -1", lambda c=code: array.array(c, [5, -1])),
                (f"array {code} min", lambda c=code, m=low: array.array(c, [m, 5])),
            ]
    cases += [
        ("array d", lambda: array.array("d", [1.0, 2.0])),
        ("array f empty", lambda: array.array("f")),
        ("array of characters", lambda: array.array(CHARACTER_CODE, "12")),
        ("array q empty", lambda: array.array("q")),
    ]
    return cases


def memoryview_cases():
    def packed(code, *values):
        # The count goes after a byte-order prefix such as '@': "@2q", not "2@q".
        layout = f"{code[:-1]}{len(values)}{code[-1]}"
        return memoryview(struct.pack(layout, *values)).cast(code)

    return [
        ("memoryview of bytes", lambda: memoryview(bytes([3, 0, 255, 9]))),
        ("memoryview of bytearray", lambda: memoryview(bytearray([3, 0, 9]))),
        ("memoryview of array q", lambda: memoryview(array.array("q", [4, 2, 9]))),
        ("memoryview of array q -1", lambda: memoryview(array.array("q", [4, -1]))),
        ("memoryview of ndarray uint32", lambda: memoryview(np.array([1, 2**32 - 1], np.uint32))),
        ("memoryview cast q", lambda: packed("q", 6, 2, 2**40)),
        ("memoryview cast @q", lambda: packed("@q", 6, 2)),
        ("memoryview cast Q max", lambda: packed("Q", 2**64 - 1, 2)),
        ("memoryview cast n -1", lambda: packed("n", 1, -1)),
        ("memoryview cast N", lambda: packed("N", 1, 2**33)),
        ("memoryview cast l", lambda: packed("l", 8, 9)),
        ("memoryview cast h -1", lambda: packed("h", 8, -1)),
        ("memoryview cast I 2**32-1", lambda: packed("I", 8, 2**32 - 1)),
        ("memoryview cast ?", lambda: packed("?", True, False)),
        ("memoryview cast c", lambda: memoryview(b"ab").cast("c")),
        ("memoryview cast d", lambda: packed("d", 1.0)),
        ("memoryview reversed", lambda: packed("q", 1, 2, 3, 4)[::-1]),
        ("memoryview every third", lambda: memoryview(bytes(range(30)))[1::3]),
        ("memoryview 0-d", lambda: memoryview(np.array(5))),
        ("memoryview empty", lambda: memoryview(b"")),
    ]


OTHER_CASES = [
    ("bytes", lambda: bytes([3, 0, 255, 9, 128])),
    ("bytes empty", lambda: b""),
    ("bytearray", lambda: bytearray([3, 0, 255])),
]

CASES = numpy_cases() + array_cases() + memoryview_cases() + OTHER_CASES


@pytest.mark.parametrize("call", list(CALLS.values()), ids=list(CALLS))
@pytest.mark.parametrize("make", [case[1] for case in CASES], ids=[case[0] for case in CASES])
def test_a_buffer_converts_as_its_iteration_does(targets, make, call):
    store, view = targets
    expected = outcome(lambda: call(store, view, Iterated(make())))
    assert outcome(lambda: call(store, view, make())) == expected


@pytest.mark.parametrize("call", list(CALLS.values()), ids=list(CALLS))
def test_a_released_memoryview_raises_what_iterating_it_raises(targets, call):
    # iter() on a released memoryview is itself faulty in some interpreters, so the
    # error is written out here rather than taken from an iteration in Python.
    store, view = targets
    items = memoryview(b"\x01\x02")
    items.release()
    assert outcome(lambda: call(store, view, items)) == (
        "raised", ValueError, ("operation forbidden on released memoryview object",),
        type(None), None)


def test_known_values_through_buffers(targets):
    """Pins a few results to their values, so a fault shared by both routes still shows."""
    store, view = targets
    records = view.read_records(list(range(ROWS)))
    indices = np.arange(ROWS, dtype=np.uint16)[::-7]
    assert view.read_records(indices) == b"".join(
        records[2 * i:2 * i + 2] for i in range(ROWS - 1, -1, -7))
    assert store.fetch(array.array("b", [3, 0])) == store.fetch([3, 0])
    assert _tarnwell.rowids_for_seq(np.array([1, 2], np.int64), 1) == \
        _tarnwell.rowids_for_seq([1, 2], 1)


# --- memoryviews of formats their own iteration cannot unpack ----------------------------

# The argument each call names in its errors.
ARGUMENT_NAMES = {"Store.fetch": "rowids", "View.read_records": "indices",
                  "rowids_for_seq": "tokens", "with_history(history)": "history",
                  "with_history(tokens)": "tokens"}


def ctypes_items(ctype, values):
    return memoryview((ctype * len(values))(*values))


# A memoryview of an integer format with a byte order or standard sizes raises
# NotImplementedError when iterated; each is read, and its items are the ints listed.
# Values of unequal bytes show an item read in the wrong byte order.
ORDERED_INTEGER_FORMATS = {
    "ctypes int64 <q": (lambda: ctypes_items(ctypes.c_int64, [4, 0, 2**40 + 3]), "<q"),
    "ctypes int64 <q -1": (lambda: ctypes_items(ctypes.c_int64, [4, -1]), "<q"),
    "ctypes uint64 <Q max": (lambda: ctypes_items(ctypes.c_uint64, [2**64 - 1, 5]), "<Q"),
    "ctypes size_t <Q 2**32": (lambda: ctypes_items(ctypes.c_size_t, [2**32, 7]), "<Q"),
    "ctypes void* <P": (lambda: ctypes_items(ctypes.c_void_p, [7, 2**33 + 1]), "<P"),
    "ctypes int <i": (lambda: ctypes_items(ctypes.c_int, [258, 3]), "<i"),
    "ctypes short <h -2": (lambda: ctypes_items(ctypes.c_short, [258, -2]), "<h"),
    "ctypes ubyte <B": (lambda: ctypes_items(ctypes.c_ubyte, [9, 200]), "<B"),
    "ctypes big-endian int >i": (lambda: ctypes_items(ctypes.c_int.__ctype_be__, [258, 65543]), ">i"),
    "ctypes big-endian uint64 >Q": (lambda: ctypes_items(ctypes.c_uint64.__ctype_be__, [1, 258]), ">Q"),
    "ctypes big-endian int16 >h -2": (lambda: ctypes_items(ctypes.c_int16.__ctype_be__, [3, -2]), ">h"),
    "ndarray >i8": (lambda: memoryview(np.array([1, 2, 258], ">i8")), ">q"),
    "ndarray >u2": (lambda: memoryview(np.array([1, 258], ">u2")), ">H"),
    "ndarray >i4 every third": (lambda: memoryview(np.arange(10, dtype=">i4")[::3]), ">i"),
    "ndarray >i8 reversed": (lambda: memoryview(np.array([1, 258, 3], ">i8")[::-1]), ">q"),
    "ndarray >u8 2**32": (lambda: memoryview(np.array([2**32 + 1, 5], ">u8")), ">Q"),
    "ndarray unaligned =q": (lambda: memoryview(unaligned_int64([6, 1, 2**40])), "=q"),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("case", list(ORDERED_INTEGER_FORMATS.values()),
                         ids=list(ORDERED_INTEGER_FORMATS))
def test_a_memoryview_with_a_byte_order_gives_its_items(targets, call, case):
    make, format_ = case
    store, view = targets
    items = make()
    assert items.format == format_
    # The items as the exporter's own unpacking gives them.
    values = items.obj[:] if isinstance(items.obj, ctypes.Array) else items.obj.tolist()
    assert all(isinstance(value, int) for value in values), values
    expected = outcome(lambda: CALLS[call](store, view, values))
    assert outcome(lambda: CALLS[call](store, view, items)) == expected


def test_known_values_through_memoryviews_with_a_byte_order(targets):
    """Pins the values, so that a fault shared by the list and the buffer still shows."""
    store, view = targets
    records = view.read_records(list(range(ROWS)))
    big = ctypes_items(ctypes.c_uint16.__ctype_be__, [258, 1])
    assert view.read_records(big) == records[2 * 258:2 * 259] + records[2:4]
    assert bytes(memoryview(big.obj).cast("B")) == bytes([1, 2, 0, 1])  # really big-endian
    little = ctypes_items(ctypes.c_int64, [1, 2])
    assert _tarnwell.rowids_for_seq(little, 1) == _tarnwell.rowids_for_seq([1, 2], 1)


class IntPair(ctypes.Structure):
    _fields_ = [("a", ctypes.c_int)]


# Formats that are not one integer code: neither iterated nor read, but refused with the
# TypeError of a wrong kind of argument.
UNREADABLE_FORMATS = {
    "ctypes double <d": lambda: ctypes_items(ctypes.c_double, [1.0, 2.0]),
    "ctypes bool <?": lambda: ctypes_items(ctypes.c_bool, [True]),
    "ctypes char <c": lambda: ctypes_items(ctypes.c_char, [b"a"]),
    "ctypes wchar": lambda: ctypes_items(ctypes.c_wchar, ["a"]),
    "ctypes structure": lambda: memoryview((IntPair * 2)()),
    "ndarray >f8": lambda: memoryview(np.array([1.0], ">f8")),
    "ndarray record": lambda: memoryview(np.zeros(2, dtype=[("a", "<i4"), ("b", "<i4")])),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("make", list(UNREADABLE_FORMATS.values()), ids=list(UNREADABLE_FORMATS))
def test_a_memoryview_of_another_format_is_a_type_error_naming_the_argument(targets, call, make):
    store, view = targets
    items = make()
    with pytest.raises(TypeError) as caught:
        CALLS[call](store, view, items)
    assert str(caught.value) == (f"argument '{ARGUMENT_NAMES[call]}': a memoryview of format "
                                 f"'{items.format}' cannot be taken as a sequence of integers")
    assert type(caught.value.__cause__) is TypeError


@pytest.mark.parametrize("call", CALLS)
def test_a_memoryview_of_half_floats_is_refused_as_its_iteration_refuses_it(targets, call):
    # Python 3.12 and later iterate half floats, and the element conversion refuses the
    # first float; 3.11 cannot iterate them, and the buffer reader refuses the format.
    store, view = targets
    items = memoryview(np.array([1.0, 2.0], np.float16))
    if sys.version_info >= (3, 12):
        expected = outcome(lambda: CALLS[call](store, view, Iterated(items)))
    else:
        message = "a memoryview of format 'e' cannot be taken as a sequence of integers"
        expected = ("raised", TypeError, (f"argument '{ARGUMENT_NAMES[call]}': {message}",),
                    TypeError, (message,))
    assert expected[1] is TypeError
    assert outcome(lambda: CALLS[call](store, view, items)) == expected


# --- buffers of more than one dimension -----------------------------------------------------

# Every call that takes a sequence of integers, the *_into calls with room to spare.
SEQUENCE_CALLS = dict(CALLS, **{
    "Store.fetch_into": lambda store, view, items: store.fetch_into(items, bytearray(1 << 16)),
    "View.read_records_into":
        lambda store, view, items: view.read_records_into(items, bytearray(1 << 16)),
})
ARGUMENT_NAMES.update({"Store.fetch_into": "rowids", "View.read_records_into": "indices"})


def numpy_matrix(rows):
    """An ndarray subclass that is always two-dimensional; numpy discourages its use."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.matrix(rows)


# (case, a function making the object, its dimensions). None of them iterates to
# integers: numpy gives rows, a memoryview raises NotImplementedError, ctypes gives arrays.
MULTI_DIMENSIONAL = [
    ("ndarray int64 2-D", lambda: np.arange(6).reshape(2, 3), 2),
    ("ndarray 2-D one row", lambda: np.arange(3, dtype=np.uint32).reshape(1, 3), 2),
    ("ndarray 2-D one column", lambda: np.arange(3).reshape(3, 1), 2),
    ("ndarray 2-D one item", lambda: np.array([[4]], np.uint64), 2),
    ("ndarray empty 2-D", lambda: np.zeros((0, 3), np.int64), 2),
    ("ndarray 2-D Fortran order", lambda: np.asfortranarray(np.arange(6).reshape(2, 3)), 2),
    ("ndarray 2-D strided", lambda: np.arange(48, dtype=np.int32).reshape(6, 8)[::2, 1::3], 2),
    ("ndarray 2-D reversed rows", lambda: np.arange(6, dtype=np.int16).reshape(2, 3)[::-1], 2),
    ("ndarray 2-D float64", lambda: np.zeros((2, 3)), 2),
    ("ndarray 2-D object", lambda: np.zeros((2, 3), object), 2),
    ("ndarray 3-D", lambda: np.zeros((2, 1, 3), np.int64), 3),
    ("ndarray 3-D one item", lambda: np.zeros((1, 1, 1), np.uint8), 3),
    ("ndarray 2-D broadcast to 2**31 x 2**31",
     lambda: np.broadcast_to(np.uint8(1), (2**31, 2**31)), 2),
    ("numpy matrix", lambda: numpy_matrix([[1, 2], [3, 4]]), 2),
    ("memoryview cast B to 2-D", lambda: memoryview(bytes(range(6))).cast("B", [2, 3]), 2),
    ("memoryview cast q to 2-D",
     lambda: memoryview(struct.pack("4q", 1, 2, 3, 4)).cast("q", [2, 2]), 2),
    ("memoryview cast B to 2-D one row", lambda: memoryview(bytes(3)).cast("B", [1, 3]), 2),
    ("memoryview cast B to 3-D", lambda: memoryview(bytes(8)).cast("B", [2, 2, 2]), 3),
    ("memoryview of ndarray 2-D",
     lambda: memoryview(np.arange(6, dtype=np.int64).reshape(3, 2)), 2),
    ("memoryview of ndarray 2-D strided",
     lambda: memoryview(np.arange(24).reshape(4, 6)[::2, ::3]), 2),
    ("ctypes array of arrays", lambda: ((ctypes.c_int64 * 3) * 2)(), 2),
    ("ctypes array of big-endian arrays", lambda: ((ctypes.c_uint32.__ctype_be__ * 2) * 2)(), 2),
]


# A buffer of no dimension is no sequence of items: it raises what its exporter's iteration
# raises, named after the argument. (case, a function making the object, the message)
ZERO_DIMENSIONAL = [
    ("ndarray 0-d", lambda: np.array(5), "iteration over a 0-d array"),
    ("ndarray 0-d uint8", lambda: np.array(5, np.uint8), "iteration over a 0-d array"),
    ("memoryview 0-d", lambda: memoryview(np.array(5)), "invalid indexing of 0-dim memory"),
    ("memoryview cast B to 0-d", lambda: memoryview(b"\x05").cast("B", []),
     "invalid indexing of 0-dim memory"),
]

# (case, a function making the object, its dimensions, the message after the argument's name)
OTHER_DIMENSIONS = [
    *((case, make, dimensions, f"a buffer of {dimensions} dimensions cannot be taken as a "
                               f"sequence of integers (one dimension)")
      for case, make, dimensions in MULTI_DIMENSIONAL),
    *((case, make, 0, message) for case, make, message in ZERO_DIMENSIONAL),
]


@pytest.mark.parametrize("call", SEQUENCE_CALLS)
@pytest.mark.parametrize("make, dimensions, message", [case[1:] for case in OTHER_DIMENSIONS],
                         ids=[case[0] for case in OTHER_DIMENSIONS])
def test_a_buffer_of_other_than_one_dimension_is_a_type_error_naming_the_argument(
        targets, call, make, dimensions, message):
    store, view = targets
    items = make()
    assert memoryview(items).ndim == dimensions
    assert outcome(lambda: SEQUENCE_CALLS[call](store, view, items)) == (
        "raised", TypeError, (f"argument '{ARGUMENT_NAMES[call]}': {message}",),
        TypeError, (message,))


@pytest.mark.parametrize("call", SEQUENCE_CALLS)
def test_one_dimensional_buffers_of_other_exporters_are_still_iterated(targets, call):
    """The dimensions of every exporter are asked; a one-dimensional one of an exporter the
    module does not read is converted element by element as before."""
    store, view = targets
    expected = outcome(lambda: SEQUENCE_CALLS[call](store, view, [4, 1, 9]))
    assert expected[0] == "returned"
    for items in [(ctypes.c_int64 * 3)(4, 1, 9), bytearray([4, 1, 9]),
                  np.array([9, 1, 4]).view(BackwardsArray)]:
        assert outcome(lambda: SEQUENCE_CALLS[call](store, view, items)) == expected


# --- subclasses iterate as they choose -------------------------------------------------------

class BackwardsArray(np.ndarray):
    def __iter__(self):
        return iter(self.view(np.ndarray)[::-1].tolist())


class BackwardsArrayModuleArray(array.array):
    def __iter__(self):
        return iter(list(array.array.__iter__(self))[::-1])


class BackwardsBytes(bytes):
    def __iter__(self):
        return iter(bytes(self)[::-1])


SUBCLASSES = [
    ("ndarray", lambda: np.array([4, 1, 9], np.int64).view(BackwardsArray)),
    ("array.array", lambda: BackwardsArrayModuleArray("q", [4, 1, 9])),
    ("bytes", lambda: BackwardsBytes(bytes([4, 1, 9]))),
]


@pytest.mark.parametrize("call", list(CALLS.values()), ids=list(CALLS))
@pytest.mark.parametrize("make", [case[1] for case in SUBCLASSES],
                         ids=[case[0] for case in SUBCLASSES])
def test_a_subclass_is_converted_through_its_own_iteration(targets, make, call):
    store, view = targets
    assert outcome(lambda: call(store, view, make())) == \
        outcome(lambda: call(store, view, [9, 1, 4]))


def test_types_named_like_the_known_exporters_are_iterated():
    """In a fresh process, so that these classes are the first exporters seen: a class
    named ndarray in module numpy, or array in module array, is not taken for the real one,
    and the real ones are still read correctly afterwards."""
    script = textwrap.dedent("""
        import array, sys
        import numpy as np
        import _tarnwell

        class ndarray(np.ndarray):
            __module__ = "numpy"
            def __iter__(self):
                return iter([9, 1, 4])

        class array_(array.array):
            __module__ = "array"
            def __iter__(self):
                return iter([9, 1, 4])
        array_.__name__ = "array"

        rows = _tarnwell.rowids_for_seq
        expected = rows([9, 1, 4], 1)
        assert rows(np.array([4, 1, 9]).view(ndarray), 1) == expected
        assert rows(array_("q", [4, 1, 9]), 1) == expected
        assert rows(np.array([4, 1, 9]), 1) == rows([4, 1, 9], 1)
        assert rows(array.array("q", [4, 1, 9]), 1) == rows([4, 1, 9], 1)
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr


# --- every buffer taken is given back ---------------------------------------------------------

RELEASE_CASES = [
    ("read", [1, 2, 3], "q"),
    ("negative item", [1, -1, 3], "q"),
    ("item above 2**32", [1, 2**32, 3], "q"),
    ("float items", [1.0, 2.0], "d"),
]


@pytest.mark.parametrize("call", list(CALLS.values()), ids=list(CALLS))
@pytest.mark.parametrize("values, code", [case[1:] for case in RELEASE_CASES],
                         ids=[case[0] for case in RELEASE_CASES])
def test_every_buffer_is_released(targets, values, code, call):
    store, view = targets
    items = array.array(code, values)
    outcome(lambda: call(store, view, items))
    items.append(0)  # BufferError while a buffer of the array is still held

    shaped = memoryview(bytearray(array.array(code, values).tobytes())).cast(code)
    two_d = memoryview(bytearray(8)).cast("B", [2, 4])
    for exporter in (shaped, two_d):
        outcome(lambda: call(store, view, exporter))
        exporter.release()  # BufferError while a buffer of the view is still held


@pytest.mark.parametrize("sequence", [NoLength, IteratedNoLength])
@pytest.mark.parametrize("call", CALLS)
def test_a_length_that_fails_leaves_the_items_as_iterated(targets, call, sequence):
    store, view = targets
    expected = outcome(lambda: CALLS[call](store, view, list(SMALL)))
    assert expected[0] == "returned"
    assert outcome(lambda: CALLS[call](store, view, sequence(SMALL))) == expected


# --- lengths claimed by the object, not held in memory -------------------------------------

# Each claims more items than any vector of 32-bit or 64-bit elements can hold (so none is
# ever asked of the allocator): a broadcast array keeps one item, and a memoryview of it
# exports the same claim.
CLAIMED_LENGTHS = {
    "uint8 broadcast to 2**61": lambda: np.broadcast_to(np.uint8(0), (2**61,)),
    "int16 broadcast to 2**61": lambda: np.broadcast_to(np.int16(3), (2**61,)),
    "memoryview of uint8 broadcast to 2**63-1":
        lambda: memoryview(np.broadcast_to(np.uint8(1), (2**63 - 1,))),
}


@pytest.mark.parametrize("make", list(CLAIMED_LENGTHS.values()), ids=list(CLAIMED_LENGTHS))
@pytest.mark.parametrize("call", CALLS)
def test_a_buffer_longer_than_memory_can_hold_is_memory_error(targets, call, make):
    store, view = targets
    with pytest.raises(MemoryError):
        CALLS[call](store, view, make())
    assert outcome(lambda: CALLS[call](store, view, list(SMALL)))[0] == "returned"


class ClaimsLength(Iterated):
    """A sequence whose __len__ reports `claimed` while it holds only `items`."""

    def __init__(self, items, claimed):
        super().__init__(items)
        self.claimed = claimed

    def __len__(self):
        return self.claimed


@pytest.mark.parametrize("claimed", [2**62, sys.maxsize, 2**63], ids=["2**62", "maxsize", "2**63"])
@pytest.mark.parametrize("call", CALLS)
def test_a_reported_length_only_sizes_the_first_reservation(targets, call, claimed):
    # 2**63 is no length at all: len() itself fails, and that error is let go.
    store, view = targets
    expected = outcome(lambda: CALLS[call](store, view, list(SMALL)))
    assert expected[0] == "returned"
    assert outcome(lambda: CALLS[call](store, view, ClaimsLength(SMALL, claimed))) == expected


class ChangesTheList:
    """An element whose __index__ changes, the first time, the list it is in."""

    def __init__(self, change, value):
        self.change = change
        self.value = value
        self.target = None

    def __index__(self):
        if self.target is not None:
            target, self.target = self.target, None
            self.change(target)
        return self.value


LIST_CHANGES = {
    "cleared": lambda items: items.clear(),
    "extended": lambda items: items.extend([3, 100, 1]),
    "first item deleted": lambda items: items.__delitem__(0),
    "replaced by a longer list": lambda items: items.__setitem__(slice(None), [127] * 9),
    "replaced by a shorter list": lambda items: items.__setitem__(slice(None), [1, 7]),
}


def list_with_a_change(change):
    items = [0, 1, ChangesTheList(change, 7), 100, 3]
    items[2].target = items
    return items


@pytest.mark.parametrize("change", list(LIST_CHANGES.values()), ids=list(LIST_CHANGES))
@pytest.mark.parametrize("call", CALLS)
def test_a_list_changed_while_converted_gives_the_items_iteration_gives(targets, call, change):
    store, view = targets
    # The ints a for loop over the same list meets: it measures the list at every step.
    iterated = [int(item) if isinstance(item, int) else item.__index__()
                for item in list_with_a_change(change)]
    expected = outcome(lambda: CALLS[call](store, view, iterated))
    assert expected[0] == "returned"
    assert outcome(lambda: CALLS[call](store, view, list_with_a_change(change))) == expected
