"""Opening a Store: argument binding and conversion, shard files, errors and descriptors."""

import os
import subprocess
import sys

import pytest

import _tarnwell
from support import row_bytes, write_store

Store = _tarnwell.Store


@pytest.fixture
def store_dir(tmp_path):
    return write_store(tmp_path / "store", 2, 10, 4)


def test_geometry_with_the_default_threads(store_dir):
    store = Store(store_dir, 2, 10, 4)
    assert (store.width, store.total_rows) == (4, 20)
    assert store.close() is None
    assert store.width == 4


@pytest.mark.parametrize("shards, rows_per_shard", [
    (4, 2**62),  # exactly 2**64
    (2, 2**63),
    (3, 2**64 - 1),
    (5, 2**63 + 1),
    (5, 2**64 - 1),
    (1, 2**64 - 1),  # the largest that fits in 64 bits
    (0, 2**64 - 1),
])
def test_total_rows_is_the_exact_product(tmp_path, shards, rows_per_shard):
    directory = write_store(tmp_path / "store", shards, 0, 8)
    store = Store(directory, shards, rows_per_shard, 8)
    assert type(store.total_rows) is int
    assert store.total_rows == shards * rows_per_shard
    if shards:
        # Row ids lie in the store up to its last row or 2**64 - 1, whichever comes first;
        # that last one reads as zeros, past the end of its empty shard.
        last = min(shards * rows_per_shard, 2**64) - 1
        assert store.fetch_one(last) == bytes(8)


def test_every_parameter_may_be_given_by_keyword(store_dir):
    store = Store(rows_per_shard=10, width=4, threads=1, dir=store_dir, shards=2)
    assert store.total_rows == 20


def test_zero_geometry_opens_no_file(tmp_path):
    store = Store(str(tmp_path / "missing"), 0, 0, 0, 0)
    assert (store.width, store.total_rows) == (0, 0)


def test_integer_conversions_accept_bool_index_and_the_largest_value(tmp_path, store_dir):
    class Index:
        def __index__(self):
            return 2

    assert Store(store_dir, True, 10, 4).total_rows == 10
    assert Store(store_dir, Index(), 10, 4).total_rows == 20
    biggest = 2**64 - 1
    store = Store(str(tmp_path), 0, biggest, biggest, biggest)
    assert store.width == biggest and store.total_rows == 0


def test_text_argument_accepts_str_subclasses(store_dir):
    class Path(str):
        pass

    assert Store(Path(store_dir), 2, 10, 4).total_rows == 20


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Store.__new__() missing 4 required positional arguments: "
                 "'dir', 'shards', 'rows_per_shard', and 'width'"),
        (("d", 1, 2), {}, "Store.__new__() missing 1 required positional argument: 'width'"),
        (("d", 1), {}, "Store.__new__() missing 2 required positional arguments: "
                       "'rows_per_shard' and 'width'"),
        (("d", 1, 2, 3, 4, 5), {}, "Store.__new__() takes from 4 to 5 positional arguments "
                                   "but 6 were given"),
        (("d", 1, 2, 3), {"dir": "e"}, "Store.__new__() got multiple values for argument 'dir'"),
        (("d", 1, 2, 3), {"depth": 1}, "Store.__new__() got an unexpected keyword argument 'depth'"),
    ],
)
def test_binding_errors_use_the_interpreters_wording(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        Store(*args, **kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "args, kwargs, exception, message",
    [
        ((b"d", 1, 1, 1), {}, TypeError, "argument 'dir': 'bytes' object cannot be converted to 'str'"),
        ((None, 1, 1, 1), {}, TypeError, "argument 'dir': 'NoneType' object cannot be converted to 'str'"),
        (("d", 2.0, 1, 1), {}, TypeError, "argument 'shards': 'float' object cannot be interpreted as an integer"),
        (("d", 1, "1", 1), {}, TypeError, "argument 'rows_per_shard': 'str' object cannot be interpreted as an integer"),
        (("d", 1, 1, 1), {"threads": None}, TypeError, "argument 'threads': 'NoneType' object cannot be interpreted as an integer"),
        (("d", -1, 1, 1), {}, OverflowError, None),
        (("d", 1, 2**64, 1), {}, OverflowError, None),
        (("d", 1, 1, 1, -5), {}, OverflowError, None),
    ],
)
def test_conversion_errors(args, kwargs, exception, message):
    with pytest.raises(exception) as caught:
        Store(*args, **kwargs)
    assert type(caught.value) is exception
    if message is not None:
        assert str(caught.value) == message
        assert isinstance(caught.value.__cause__, TypeError)
        assert message.endswith(str(caught.value.__cause__))
    else:
        assert not str(caught.value).startswith("argument ")


def test_the_first_failing_argument_is_reported():
    with pytest.raises(TypeError, match="^argument 'dir': "):
        Store(b"d", 2.0, None, "x")
    with pytest.raises(TypeError, match="^argument 'rows_per_shard': "):
        Store("d", 1, None, "x")


def test_errors_from_index_propagate_unchanged():
    class Broken:
        def __index__(self):
            raise ZeroDivisionError("no index")

    with pytest.raises(ZeroDivisionError, match="no index"):
        Store("d", Broken(), 1, 1)


def test_lone_surrogate_path_raises_the_interpreters_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        Store("d\udc80", 1, 1, 1)


def test_attributes_are_read_only_and_there_is_no_length(store_dir):
    store = Store(store_dir, 2, 10, 4)
    with pytest.raises(AttributeError):
        store.width = 8
    with pytest.raises(AttributeError):
        del store.total_rows
    with pytest.raises(TypeError):
        len(store)
    for absent in ("shards", "rows_per_shard", "threads", "__enter__", "__getitem__"):
        assert not hasattr(store, absent)


def test_badge_names_fill_in_per_shard_and_shard_names_win(tmp_path):
    directory = tmp_path / "mixed"
    directory.mkdir()
    (directory / "shard_000.bin").write_bytes(b"a" * 8)
    (directory / "badge_001.bin").write_bytes(b"b" * 8)
    (directory / "badge_000.bin").write_bytes(b"c" * 8)
    for path in (str(directory), str(directory) + os.sep):
        store = Store(path, 2, 2, 4)
        assert store.total_rows == 4
        # Shard 0 from its shard name (not its badge twin), shard 1 from its badge name.
        assert store.fetch([0, 1, 2, 3]) == b"a" * 8 + b"b" * 8


def test_shard_one_thousand_is_found_by_its_four_digit_name(tmp_path, fd_count):
    directory = tmp_path / "many"
    directory.mkdir()
    for shard in range(1001):
        (directory / f"shard_{shard:03d}.bin").write_bytes(bytes([shard % 251]))
    before = fd_count()
    store = Store(str(directory), 1001, 1, 1)
    assert fd_count() == before + 1001
    assert store.fetch([1000, 999, 100, 0]) == bytes([1000 % 251, 999 % 251, 100, 0])
    del store
    assert fd_count() == before


@pytest.mark.parametrize("missing", [0, 1, 2])
def test_open_errors_are_plain_oserror_and_leave_nothing_open(tmp_path, fd_count, missing):
    directory = write_store(tmp_path / "store", 3, 4, 4)
    os.remove(os.path.join(directory, f"shard_{missing:03d}.bin"))
    before = fd_count()
    with pytest.raises(OSError) as caught:
        Store(directory, 3, 4, 4)
    error = caught.value
    assert type(error) is OSError
    assert error.args == ("No such file or directory (os error 2)",)
    assert (error.errno, error.strerror, error.filename) == (None, None, None)
    assert fd_count() == before


@pytest.mark.parametrize("shards", [2**62, 2**64 - 1])
def test_a_huge_shard_count_fails_at_its_first_missing_shard(tmp_path, fd_count, shards):
    directory = write_store(tmp_path / "store", 2, 4, 4)
    before = fd_count()
    with pytest.raises(OSError) as caught:
        Store(directory, shards, 4, 4)
    assert type(caught.value) is OSError
    assert caught.value.args == ("No such file or directory (os error 2)",)
    assert fd_count() == before


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_an_unreadable_shard_file_is_not_replaced_by_its_badge(tmp_path, fd_count):
    directory = write_store(tmp_path / "store", 2, 4, 4)
    (tmp_path / "store" / "badge_001.bin").write_bytes(b"x" * 16)
    os.chmod(os.path.join(directory, "shard_001.bin"), 0)
    before = fd_count()
    with pytest.raises(OSError, match=r"^Permission denied \(os error 13\)$"):
        Store(directory, 2, 4, 4)
    assert fd_count() == before


def test_a_path_with_a_nul_byte_fails_cleanly(tmp_path, fd_count):
    before = fd_count()
    with pytest.raises(OSError):
        Store(str(tmp_path) + "\0x", 1, 1, 1)
    assert fd_count() == before


def files_open_under(directory, fd_dir="/proc/self/fd"):
    """The descriptors of `fd_dir` that name a file inside `directory`."""
    named = {}
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except FileNotFoundError:  # the listing's own descriptor, closed by now
            continue
        if target.startswith(directory + os.sep):
            named[int(fd)] = target
    return named


def test_a_child_program_inherits_no_descriptor_of_a_store_or_a_view(tmp_path):
    directory = write_store(tmp_path / "store", 3, 64, 8)
    os.rename(os.path.join(directory, "shard_001.bin"), os.path.join(directory, "badge_001.bin"))
    store = Store(directory, 3, 64, 8)
    store.fetch(list(range(192)) * 100)  # large enough to start the read pool
    (tmp_path / "records.bin").write_bytes(bytes(64))
    (tmp_path / "records.manifest.json").write_text('{"slot_bytes": 8}')
    view = _tarnwell.View(str(tmp_path / "records.bin"))
    held = files_open_under(str(tmp_path))
    assert len(held) == 4, held  # three shard files and the view's data file

    listing = ("import json, sys; sys.path.insert(0, sys.argv[1]); from test_store_open "
               "import files_open_under; print(json.dumps(files_open_under(sys.argv[2])))")
    child = subprocess.run(
        [sys.executable, "-c", listing, os.path.dirname(__file__), str(tmp_path)],
        close_fds=False, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "{}"
    assert view.len() == 8 and store.fetch_one(64) == row_bytes(64, 8)
