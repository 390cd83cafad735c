"""Views and key lists: View(path), its methods and thread binding, and read_keys(path)."""

import errno
import fcntl
import gc
import json
import os
import pathlib
import resource
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import warnings

import pytest

import _tarnwell
from support import (fork_and_run, patterned, progress_of_other_threads_during, run_python,
                     run_threads, system_error_text)

View = _tarnwell.View
read_keys = _tarnwell.read_keys

UNDER_SANITIZER = os.environ.get("TARNWELL_TEST_SANITIZER") == "1"
SENT_TO_ANOTHER_THREAD = "_tarnwell::View is unsendable, but sent to another thread"
DROPPED_ON_ANOTHER_THREAD = "_tarnwell::View is unsendable, but is being dropped on another thread"
EOF_INSIDE_BUFFER = "read_exact_at: eof inside buffer"
INVALID_DIGIT = "invalid digit found in string"
TOO_LARGE = "number too large to fit in target type"
FORKED_DURING_READ = "read abandoned: the process forked while the read was in flight"


@pytest.fixture(autouse=True)
def collect_cycles_on_the_owner_thread():
    """A test that catches an exception leaves a cycle (its frame, the traceback, the
    ExceptionInfo) that keeps its views alive. Collected here, on the thread that made
    them, rather than by whichever thread next runs the collector, where a view would be
    reported as dropped on another thread."""
    yield
    gc.collect()


def write_view(directory, content, manifest=None, name="emb.bin"):
    """Writes a data file and, when `manifest` is given (str or bytes), its manifest."""
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(content)
    if manifest is not None:
        stem = name.rsplit(".", 1)[0]
        data = manifest.encode() if isinstance(manifest, str) else manifest
        with open(os.path.join(directory, stem + ".manifest.json"), "wb") as f:
            f.write(data)
    return path


def assert_plain_oserror(info, text):
    assert type(info.value) is OSError
    assert info.value.args == (text,)
    assert info.value.errno is None


@pytest.fixture
def view_of_records(tmp_path):
    """A view of `count` records of `slot` bytes with patterned content."""

    def make(slot, count, tail=0):
        content = patterned(slot * count + tail)
        path = write_view(str(tmp_path), content, f'{{"slot_bytes": {slot}}}')
        return path, content

    return make


# --- the manifest: text beside the data file -> slot_bytes(), len() ------------------------

MANIFEST_CASES = [
    # (id, manifest text or None, data file size, slot_bytes, len)
    ("no manifest", None, 5120, 2560, 2),
    ("slot_bytes", '{"slot_bytes": 4096}', 10000, 4096, 2),
    ("fraction part", '{"slot_bytes": 4096.0}', 10000, 2560, 3),
    ("exponent", '{"slot_bytes": 4e3}', 10000, 2560, 3),
    ("string", '{"slot_bytes": "4096"}', 10000, 2560, 3),
    ("negative", '{"slot_bytes": -1}', 10000, 2560, 3),
    ("largest", '{"slot_bytes": 18446744073709551615}', 10000, 2**64 - 1, 0),
    ("above 2**64-1", '{"slot_bytes": 18446744073709551616}', 10000, 2560, 3),
    ("boolean", '{"slot_bytes": true}', 10000, 2560, 3),
    ("grans caps", '{"slot_bytes": 100, "grans": 3}', 1000, 100, 3),
    ("grans beyond", '{"slot_bytes": 100, "grans": 50}', 1000, 100, 10),
    ("grans zero", '{"slot_bytes": 100, "grans": 0}', 1000, 100, 10),
    ("slot_bytes zero", '{"slot_bytes": 0}', 1000, 0, 0),
    ("larger than file", '{"slot_bytes": 2000}', 1000, 2000, 0),
    ("whitespace", ' \n\t{"slot_bytes": 100}\r\n ', 1000, 100, 10),
    ("repeated key", '{"slot_bytes": 100, "slot_bytes": 200}', 1000, 200, 5),
    ("case", '{"SLOT_BYTES": 100}', 5120, 2560, 2),
    ("array", "[100]", 5120, 2560, 2),
    ("null", "null", 5120, 2560, 2),
    ("empty", "", 5120, 2560, 2),
    ("byte-order mark", b'\xef\xbb\xbf{"slot_bytes": 100}', 1000, 2560, 0),
    ("trailing text", '{"slot_bytes": 100} x', 1000, 2560, 0),
    ("NUL then text", b'{"slot_bytes": 100}\x00x', 1000, 2560, 0),
    ("invalid UTF-8", b'{"slot_bytes": 100, "n": "\xff"}', 1000, 2560, 0),
]


@pytest.mark.parametrize(
    "manifest, size, slot_bytes, count",
    [case[1:] for case in MANIFEST_CASES],
    ids=[case[0] for case in MANIFEST_CASES],
)
def test_manifest_rules(tmp_path, manifest, size, slot_bytes, count):
    view = View(write_view(str(tmp_path), bytes(size), manifest))
    assert (view.slot_bytes(), view.len()) == (slot_bytes, count)


def test_manifest_is_found_only_under_the_data_files_stem(tmp_path):
    path = write_view(str(tmp_path), bytes(1000), name="a.bin")
    (tmp_path / "a.bin.manifest.json").write_text('{"slot_bytes": 100}')
    (tmp_path / "manifest.json").write_text('{"slot_bytes": 100}')
    assert View(path).slot_bytes() == 2560
    (tmp_path / "a.manifest.json").write_text('{"slot_bytes": 100}')
    assert View(path).len() == 10


def make_socket(path):
    with socket.socket(socket.AF_UNIX) as bound:
        bound.bind(path)


MANIFEST_ENTRIES = [
    # (id, what is put at the manifest path, the error of opening the view or None)
    ("link to nothing", lambda path: os.symlink("missing.json", path), None),
    ("directory", os.mkdir, errno.EISDIR),
    ("fifo", os.mkfifo, errno.EINVAL),  # no writer: must not block the open
    ("socket", make_socket, errno.EINVAL),
    ("device", lambda path: os.symlink("/dev/null", path), errno.EINVAL),
    ("link loop", lambda path: os.symlink(os.path.basename(path), path), errno.ELOOP),
    # A regular file whose every read fails: this process's memory at address 0.
    ("file that fails reads", lambda path: os.symlink("/proc/self/mem", path), errno.EIO),
]


@pytest.mark.parametrize("make, error", [case[1:] for case in MANIFEST_ENTRIES],
                         ids=[case[0] for case in MANIFEST_ENTRIES])
def test_a_manifest_that_is_there_but_cannot_be_read_fails_the_open(tmp_path, fd_count, make,
                                                                    error):
    path = write_view(str(tmp_path), bytes(5120), name="a.bin")
    make(str(tmp_path / "a.manifest.json"))
    before = fd_count()
    if error is None:
        view = View(path)
        assert (view.slot_bytes(), view.len()) == (2560, 2)
        del view
    else:
        with pytest.raises(OSError) as info:
            View(path)
        assert_plain_oserror(info, system_error_text(error))
    assert fd_count() == before


def test_a_manifest_whose_name_no_entry_can_have_is_absent(tmp_path):
    # The data file's name fits, the manifest's name is too long for any entry.
    path = write_view(str(tmp_path), bytes(5120), name="e" * 245 + ".bin")
    view = View(path)
    assert (view.slot_bytes(), view.len()) == (2560, 2)


def test_the_data_files_error_comes_before_the_manifests(tmp_path):
    os.mkdir(tmp_path / "a.manifest.json")
    with pytest.raises(OSError) as info:
        View(str(tmp_path / "a.bin"))
    assert_plain_oserror(info, system_error_text(errno.ENOENT))


# --- View: construction, records, errors --------------------------------------------------

def test_view_without_manifest_reads_whole_records(tmp_path):
    content = patterned(5120)
    view = View(write_view(str(tmp_path), content))
    assert (view.len(), view.slot_bytes()) == (2, 2560)
    assert view.read_record(1) == content[2560:]
    assert view.read_record(index=0) == content[:2560]
    with pytest.raises(OSError) as info:
        view.read_record(2)
    assert_plain_oserror(info, "view record index 2 out of range (count 2)")


def test_open_errors(tmp_path, fd_count):
    before = fd_count()
    with pytest.raises(OSError) as info:
        View(str(tmp_path / "missing.bin"))
    assert_plain_oserror(info, system_error_text(errno.ENOENT))
    os.mkdir(tmp_path / "dir.bin")
    (tmp_path / "dir.manifest.json").write_text('{"slot_bytes": 1}')
    with pytest.raises(OSError) as info:
        View(str(tmp_path / "dir.bin"))
    assert_plain_oserror(info, system_error_text(errno.EISDIR))
    with pytest.raises(OSError):
        View("")
    with pytest.raises(OSError):
        View(str(tmp_path / "a\0b"))
    assert fd_count() == before


@pytest.mark.parametrize(
    "path, message",
    [
        (pathlib.Path("x.bin"), "argument 'path': 'PosixPath' object cannot be converted to '"),
        (b"x.bin", "argument 'path': 'bytes' object cannot be converted to '"),
        (None, "argument 'path': 'NoneType' object cannot be converted to '"),
    ],
)
def test_path_must_be_text(path, message):
    with pytest.raises(TypeError) as info:
        View(path)
    assert str(info.value).startswith(message)
    with pytest.raises(TypeError) as info:
        read_keys(path)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: View(), "View.__new__() missing 1 required positional argument: 'path'"),
        (lambda: View("a", "b"), "View.__new__() takes 1 positional argument but 2 were given"),
        (lambda: View(file="a"), "View.__new__() got an unexpected keyword argument 'file'"),
        (lambda: read_keys(), "read_keys() missing 1 required positional argument: 'path'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_read_record_argument_conversion(view_of_records):
    path, content = view_of_records(16, 4)
    view = View(path)
    assert view.read_record(True) == content[16:32]
    with pytest.raises(OverflowError):
        view.read_record(-1)
    with pytest.raises(OverflowError):
        view.read_record(2**64)
    with pytest.raises(TypeError) as info:
        view.read_record(1.0)
    assert str(info.value).startswith("argument 'index': ")
    with pytest.raises(OSError) as info:
        view.read_record(2**64 - 1)
    assert_plain_oserror(info, "view record index 18446744073709551615 out of range (count 4)")
    with pytest.raises(TypeError) as info:
        view.read_record()
    assert str(info.value) == "View.read_record() missing 1 required positional argument: 'index'"


def test_read_records_order_duplicates_and_sequence_kinds(view_of_records):
    path, content = view_of_records(16, 4)
    view = View(path)

    def record(i):
        return content[16 * i : 16 * (i + 1)]

    assert view.read_records([]) == b""
    assert view.read_records([1, 0, 1]) == record(1) + record(0) + record(1)
    assert view.read_records((3, 2)) == record(3) + record(2)
    assert view.read_records(range(4)) == content
    assert view.read_records(indices=[2, 2]) == record(2) * 2


@pytest.mark.parametrize(
    "indices, exception, message",
    [
        ("01", TypeError, "argument 'indices': "),
        ((i for i in range(2)), TypeError,
         "argument 'indices': 'generator' object cannot be converted to 'Sequence'"),
        (3, TypeError, "argument 'indices': 'int' object cannot be converted to 'Sequence'"),
        ([0, 1.0], TypeError, "argument 'indices': "),
        ([0, -1], OverflowError, ""),
    ],
)
def test_read_records_conversion_errors(view_of_records, indices, exception, message):
    view = View(view_of_records(16, 4)[0])
    with pytest.raises(exception) as info:
        view.read_records(indices)
    assert str(info.value).startswith(message)


def test_every_index_is_checked_before_reading(view_of_records):
    view = View(view_of_records(16, 10)[0])
    for indices in ([0, 1, 999], list(range(10)) * 10 + [10]):
        with pytest.raises(OSError) as info:
            view.read_records(indices)
        bad = indices[-1]
        assert_plain_oserror(info, f"view record index {bad} out of range (count 10)")


@pytest.mark.parametrize("n", [3, 4, 33, 64, 100, 1000, 1025, 5000])
def test_parallel_reads_return_records_in_list_order(view_of_records, n):
    path, content = view_of_records(100, 257)
    indices = [(k * 7919 + n) % 257 for k in range(n)]
    expected = b"".join(content[100 * i : 100 * (i + 1)] for i in indices)
    assert View(path).read_records(indices) == expected


@pytest.mark.parametrize("method", ["read_records", "read_record"])
def test_view_calls_keep_the_interpreter_lock(view_of_records, method):
    """A View call never gives up the interpreter lock: a helper thread that can only run
    when the caller gives it up makes no progress during the call."""
    slot, count = 4096, 1024
    path, content = view_of_records(slot, count)
    view = View(path)
    indices = [(k * 7919) % count for k in range(4 * count)]
    if method == "read_records":
        call = lambda: view.read_records(indices)  # noqa: E731
        expected = b"".join(content[slot * i:slot * (i + 1)] for i in indices)
    else:
        call = lambda: [view.read_record(i) for i in indices]  # noqa: E731
        expected = [content[slot * i:slot * (i + 1)] for i in indices]
    result, during = progress_of_other_threads_during(call)
    assert result == expected
    assert during == 0


def test_zero_slot_bytes_view(tmp_path):
    view = View(write_view(str(tmp_path), bytes(500), '{"slot_bytes": 0}'))
    assert (view.slot_bytes(), view.len()) == (0, 0)
    assert view.read_records([]) == b""
    with pytest.raises(OSError) as info:
        view.read_record(0)
    assert_plain_oserror(info, "view record index 0 out of range (count 0)")


def test_truncated_after_opening(view_of_records):
    path, content = view_of_records(100, 40)
    view = View(path)
    os.truncate(path, 1050)
    assert view.len() == 40
    assert view.read_record(9) == content[900:1000]
    for call in (lambda: view.read_record(10), lambda: view.read_record(39),
                 lambda: view.read_records([0, 35]), lambda: view.read_records([20] * 200)):
        with pytest.raises(OSError) as info:
            call()
        assert_plain_oserror(info, EOF_INSIDE_BUFFER)
    indices = [k % 10 for k in range(100)]
    assert view.read_records(indices) == b"".join(content[100 * i : 100 * i + 100] for i in indices)


def huge_sparse_view(tmp_path, slot_bytes):
    """A view of one record of `slot_bytes` bytes over a sparse file, or a skip."""
    path = write_view(str(tmp_path), b"", f'{{"slot_bytes": {slot_bytes}}}')
    try:
        os.truncate(path, slot_bytes)
    except OSError as error:
        pytest.skip(f"no sparse file of {slot_bytes} bytes here: {error}")
    return View(path)


def test_result_size_beyond_a_bytes_object_raises_overflow(tmp_path):
    view = huge_sparse_view(tmp_path, 2**43)
    assert view.len() == 1
    with pytest.raises(OverflowError):
        view.read_records([0] * 2**21)  # 2**64: does not fit in 64 bits
    with pytest.raises(OverflowError):
        view.read_records([0] * 2**20)  # 2**63: beyond the largest bytes object


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer allocator aborts on huge requests")
def test_record_larger_than_memory_raises_memory_error(tmp_path):
    view = huge_sparse_view(tmp_path, 2**43)
    with pytest.raises(MemoryError):
        view.read_record(0)


def test_close_is_a_no_op_and_there_is_no_length_protocol(view_of_records):
    path, content = view_of_records(16, 4)
    view = View(path)
    assert view.close() is None
    assert view.read_record(0) == content[:16]
    with pytest.raises(TypeError):
        len(view)
    with pytest.raises(TypeError):
        view[0]
    with pytest.raises(TypeError):
        iter(view)
    assert not hasattr(view, "__enter__")


def test_class_surface(view_of_records):
    assert View.__text_signature__ == "(path)"
    assert View.__module__ == "_tarnwell" and View.__qualname__ == "View"
    assert [name for name in vars(View) if not name.startswith("_")] == [
        "len", "slot_bytes", "close", "read_record", "read_records", "read_records_into"]
    signatures = {
        "len": "($self)", "slot_bytes": "($self)", "close": "($self)",
        "read_record": "($self, index)", "read_records": "($self, indices)",
        "read_records_into": "($self, indices, out)",
    }
    for name, signature in signatures.items():
        assert getattr(View, name).__text_signature__ == signature
    assert View.close.__doc__ == (
        "Compatibility no-op for the ctypes API (resources are dropped with the object).")
    assert read_keys.__text_signature__ == "(path)"
    with pytest.raises(TypeError):
        type("Sub", (View,), {})
    view = View(view_of_records(16, 1)[0])
    import weakref
    assert not gc.is_tracked(view)
    with pytest.raises(TypeError):
        weakref.ref(view)
    with pytest.raises(TypeError) as info:
        View.len(object())
    assert "View" in str(info.value)


def test_descriptors_are_released_with_the_view(view_of_records, fd_count):
    path, _ = view_of_records(16, 4)
    before = fd_count()
    views = [View(path) for _ in range(50)]
    assert fd_count() == before + 50
    del views
    assert fd_count() == before


# --- thread binding -------------------------------------------------------------------------

def run_in_thread(function):
    """Runs `function` on a new thread and returns what it returned or raised."""
    outcome = {}

    def body():
        try:
            outcome["value"] = function()
        except BaseException as error:  # the internal fault is not an Exception
            # Without its traceback, which holds this frame: the cycle would otherwise be
            # collected on whichever thread the collector next runs, dropping any view
            # that `function` refers to there.
            outcome["error"] = error.with_traceback(None)

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return outcome


def test_methods_refuse_other_threads_before_converting_or_reading(view_of_records):
    path, content = view_of_records(16, 4)
    view = View(path)
    os.truncate(path, 0)  # a read would now fail with an OSError instead
    converted = []

    class Index:
        def __index__(self):
            converted.append(True)
            return 0

    class Indices:
        def __len__(self):
            converted.append(True)
            return 1

        def __getitem__(self, i):
            converted.append(True)
            raise IndexError

    out = bytearray(b"\xa5" * 64)
    calls = [view.len, view.slot_bytes, view.close, lambda: view.read_record(Index()),
             lambda: view.read_records(Indices()), lambda: view.read_record("not an int"),
             lambda: view.read_records_into(Indices(), out),
             lambda: view.read_records_into([0, 1], out)]
    for call in calls:
        outcome = run_in_thread(call)
        fault = outcome.get("error")
        assert fault is not None, outcome
        assert not isinstance(fault, Exception)
        assert type(fault).__bases__ == (BaseException,)
        assert fault.args == (SENT_TO_ANOTHER_THREAD,)
    assert converted == []
    assert out == b"\xa5" * 64
    out.append(0)  # not held either
    assert view.len() == 4  # the owner still may


def test_views_opened_on_a_thread_belong_to_it(view_of_records):
    path, content = view_of_records(16, 4)
    main_view = View(path)
    outcome = run_in_thread(lambda: View(path).read_records([3, 0]))
    assert outcome == {"value": content[48:64] + content[:16]}
    assert main_view.read_record(3) == content[48:64]


def capture_unraisable(function):
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: seen.append(
        (unraisable.exc_type, str(unraisable.exc_value)))
    try:
        function()
    finally:
        sys.unraisablehook = previous
    return seen


def test_drop_on_another_thread_reports_and_closes_the_file(view_of_records, fd_count):
    path, _ = view_of_records(16, 4)
    before = fd_count()
    holder = [View(path)]
    assert fd_count() == before + 1

    def drop_elsewhere():
        thread = threading.Thread(target=holder.clear)  # drops the only reference there
        thread.start()
        thread.join()

    assert capture_unraisable(drop_elsewhere) == [(RuntimeError, DROPPED_ON_ANOTHER_THREAD)]
    assert fd_count() == before


def test_drop_on_the_owner_thread_is_silent(view_of_records, fd_count):
    path, _ = view_of_records(16, 4)
    before = fd_count()
    holder = [View(path)]
    assert capture_unraisable(holder.clear) == []
    assert fd_count() == before


# --- read_keys ------------------------------------------------------------------------------

NBSP, IDEOGRAPHIC_SPACE = "\u00a0".encode(), "\u3000".encode()

KEY_CASES = [
    # (id, file bytes, keys or the OSError text)
    ("empty", b"", []),
    ("blank lines", b"\n \n\t\r\n\n", []),
    ("line endings", b"1\n2\r\n\n  3  ", [1, 2, 3]),
    ("duplicates", b"3\n1\n3\n", [3, 1, 3]),
    ("plus and zeros", b"+7\n007\n", [7, 7]),
    ("largest", b"18446744073709551615\n", [2**64 - 1]),
    ("unicode spaces", NBSP + b"5" + IDEOGRAPHIC_SPACE + b"\n" + IDEOGRAPHIC_SPACE + b"6" + NBSP,
     [5, 6]),
    ("too large", b"18446744073709551616\n", TOO_LARGE),
    ("minus zero", b"-0\n", INVALID_DIGIT),
    ("minus one", b"-1\n", INVALID_DIGIT),
    ("lone plus", b"+\n", INVALID_DIGIT),
    ("inner space", b"1 2\n", INVALID_DIGIT),
    ("carriage returns alone", b"1\r2\r3", INVALID_DIGIT),
    ("byte-order mark", b"\xef\xbb\xbf\n1\n", INVALID_DIGIT),
    ("bad line", b"1\n2\nx\n", INVALID_DIGIT),
    ("invalid UTF-8", b"1\n2\n\xff\n4\n", "read_keys: line 3 is not valid UTF-8"),
    # The first fault from the left in a line decides, invalid UTF-8 included.
    ("invalid UTF-8 first", b"1\n\xffx\n", "read_keys: line 2 is not valid UTF-8"),
    ("bad digit first", b"1\nx\xff\n", INVALID_DIGIT),
    ("overflow first", b"99999999999999999999\xff\n", TOO_LARGE),
    ("blank before invalid UTF-8", b"7 \xff\n", "read_keys: line 1 is not valid UTF-8"),
    ("leading zeros", b"0" * 10000 + b"18446744073709551615\n", [2**64 - 1]),
]


@pytest.mark.parametrize(
    "content, expected", [case[1:] for case in KEY_CASES], ids=[case[0] for case in KEY_CASES]
)
def test_key_file_rules(tmp_path, content, expected):
    path = tmp_path / "keys.txt"
    path.write_bytes(content)
    if isinstance(expected, list):
        assert read_keys(str(path)) == expected
    else:
        with pytest.raises(OSError) as info:
            read_keys(path=str(path))
        assert_plain_oserror(info, expected)


def test_bad_line_after_many_good_ones_returns_nothing(tmp_path):
    path = tmp_path / "keys.txt"
    good = "".join(f"{k}\n" for k in range(1000))
    path.write_text(good + "1.5\n")
    with pytest.raises(OSError) as info:
        read_keys(str(path))
    assert_plain_oserror(info, INVALID_DIGIT)
    path.write_text(good)
    assert read_keys(str(path)) == list(range(1000))


def test_long_key_files_across_read_buffers(tmp_path):
    keys = [k * 2654435761 % 2**64 for k in range(50000)] + [2**64 - 1, 0]
    path = tmp_path / "keys.txt"
    path.write_text("".join(f"{'0' * (k % 30)}{key}\r\n" for k, key in enumerate(keys)))
    assert read_keys(str(path)) == keys


def thread_count():
    """The operating-system threads of this process."""
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize(
    "tail, expected",
    [
        (b"", None),
        (b"7\n1.5\n", INVALID_DIGIT),
        (b"18446744073709551616\n", TOO_LARGE),
        (b"7\n\xc3(\n", "read_keys: line 100002 is not valid UTF-8"),
    ],
    ids=["whole", "bad digit", "too large", "invalid UTF-8"],
)
def test_large_key_file_fails_at_its_last_line_and_leaves_nothing_behind(
    tmp_path, fd_count, tail, expected
):
    # Large enough to be parsed on a thread of its own while the ints are made.
    keys = [k * 0x9E3779B97F4A7C15 % 2**64 for k in range(100000)]
    path = tmp_path / "keys.txt"
    path.write_bytes("".join(f"{key}\n" for key in keys).encode() + tail)
    descriptors, threads = fd_count(), thread_count()
    if expected is None:
        assert read_keys(str(path)) == keys
    else:
        with pytest.raises(OSError) as info:
            read_keys(str(path))
        assert_plain_oserror(info, expected)
    assert (fd_count(), thread_count()) == (descriptors, threads)


def test_read_keys_open_errors(tmp_path, fd_count):
    before = fd_count()
    with pytest.raises(OSError) as info:
        read_keys(str(tmp_path / "missing.txt"))
    assert_plain_oserror(info, system_error_text(errno.ENOENT))
    with pytest.raises(OSError) as info:
        read_keys(str(tmp_path))
    assert_plain_oserror(info, system_error_text(errno.EISDIR))
    assert fd_count() == before


def test_a_read_error_is_raised_not_taken_for_the_end_of_the_file():
    # Reading this process's memory from address 0 fails with EIO on the first read.
    with pytest.raises(OSError) as info:
        read_keys("/proc/self/mem")
    assert_plain_oserror(info, system_error_text(errno.EIO))


def test_read_keys_may_be_called_from_any_thread(tmp_path):
    path = tmp_path / "keys.txt"
    path.write_text("3\n1\n3\n")
    assert run_in_thread(lambda: read_keys(str(path))) == {"value": [3, 1, 3]}


def max_resident_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# Lines that never end: a device, and pipes from fast writers (tr turning /dev/zero into
# another byte). Each fails at the byte that decides it, while its writer still writes, and
# holds nothing of the line.
ENDLESS_LINES = [
    ("/dev/zero", None, INVALID_DIGIT),
    ("digits", "1", TOO_LARGE),
    ("blanks, then a letter", " ", INVALID_DIGIT),
    ("invalid UTF-8", "\\377", "read_keys: line 1 is not valid UTF-8"),
]


@pytest.mark.parametrize("fill, expected", [case[1:] for case in ENDLESS_LINES],
                         ids=[case[0] for case in ENDLESS_LINES])
def test_a_line_that_never_ends_fails_at_the_byte_that_decides_it(fill, expected):
    def body():
        feeder = None
        if fill is None:
            path = "/dev/zero"
        else:
            # A letter after 16 MiB of blanks: the blanks are skipped as they come.
            script = (f"tr '\\000' '{fill}' < /dev/zero" if fill != " " else
                      "head -c 16777216 /dev/zero | tr '\\000' ' '; printf x; "
                      "tr '\\000' ' ' < /dev/zero")
            feeder = subprocess.Popen(["sh", "-c", script], stdout=subprocess.PIPE)
            path = f"/proc/self/fd/{feeder.stdout.fileno()}"
        before = max_resident_mib()
        try:
            read_keys(path)
            outcome = ["returned"]
        except OSError as error:
            outcome = [type(error).__name__, list(error.args)]
        grew = max_resident_mib() - before
        writing = feeder is None or feeder.poll() is None
        if feeder is not None:
            feeder.kill()
            feeder.wait()
            feeder.stdout.close()
        return {"outcome": outcome, "grew_under_32_mib": grew < 32, "writer_still_writing": writing}

    assert fork_and_run(body, timeout=60) == {
        "outcome": ["OSError", [expected]], "grew_under_32_mib": True,
        "writer_still_writing": True}


@pytest.mark.parametrize(
    "written, expected",
    [(b"1\n2\n3", [1, 2, 3]), (b"", []), (b"1\nx\n", INVALID_DIGIT)],
    ids=["keys", "nothing", "bad line"],
)
def test_read_keys_of_a_fifo_waits_for_its_writer(tmp_path, written, expected):
    """mkfifo keys.fifo; producer > keys.fifo & ... read_keys("keys.fifo"): the producer,
    another process, opens the FIFO after the read has begun, as open() would wait for it;
    its bytes are read to their end. In a child, so that a read or a writer that waits for
    ever fails the test."""
    fifo = str(tmp_path / "keys.fifo")
    os.mkfifo(fifo)
    producer = ("import sys, time; time.sleep(0.3); "
                "open(sys.argv[1], 'wb').write(bytes.fromhex(sys.argv[2]))")

    def body():
        writer = subprocess.Popen([sys.executable, "-c", producer, fifo, written.hex()])
        before = open_descriptor_count()
        try:
            outcome = read_keys(fifo)
        except OSError as error:
            outcome = [type(error).__name__, list(error.args)]
        left_open = open_descriptor_count() - before
        try:
            writer_status = writer.wait(timeout=10)
        except subprocess.TimeoutExpired:  # its open waits for a reader that has gone
            writer.kill()
            writer_status = "waiting for a reader"
        return {"outcome": outcome, "left_open": left_open, "writer": writer_status}

    if isinstance(expected, str):
        expected = ["OSError", [expected]]
    assert fork_and_run(body, timeout=30) == {"outcome": expected, "left_open": 0, "writer": 0}


def open_descriptor_count():
    return len(os.listdir("/proc/self/fd"))


# Keys of a file large enough to be parsed on a thread of its own, and long enough to read
# that a timer set at its start fires while it runs.
FORK_KEYS = [k * 0x9E3779B97F4A7C15 % 2**64 for k in range(1_000_000)]


@pytest.fixture(scope="module")
def fork_key_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("fork") / "keys.txt"
    path.write_text("".join(f"{key}\n" for key in FORK_KEYS))
    return str(path)


# A pipe fed slowly by another process: 200 keys, 5 ms apart.
SLOW_WRITER = ("import sys, time\n"
               "for k in range(200):\n"
               "    sys.stdout.write(f'{k}\\n'); sys.stdout.flush(); time.sleep(0.005)\n")
FIFO_WRITER = ("import sys, time; time.sleep(0.5); "
               "open(sys.argv[1], 'w').write(''.join(f'{k}\\n' for k in range(200)))")


@pytest.mark.parametrize("source", ["pipe", "fifo", "large file"])
def test_read_keys_that_comes_back_in_a_child_forked_by_a_signal_handler_fails_there(
        tmp_path, fork_key_file, source):
    """A SIGALRM handler forks once while read_keys runs it: between reads of a slow pipe,
    while it waits for a FIFO's writer, or while it waits for or hands over the batches of
    its parsing thread. The handler returns in both processes. The child's read fails at
    once with OSError(FORKED_DURING_READ), touching nothing of the parent's read (its
    parsing thread is not in the child); its next read_keys, of a large file, is exact. The
    parent's read is exact. The child has an alarm, so that a hang fails the test."""
    fifo = str(tmp_path / "keys.fifo")
    os.mkfifo(fifo)

    def body():
        parent = os.getpid()
        report_read, report_write = os.pipe()
        state = {"reading": False, "child": None, "outside": 0}

        def handler(signum, frame):
            if not state["reading"]:
                state["outside"] += 1
                return
            if state["child"] is not None:
                return
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads
                state["child"] = os.fork()
            # The timer served; from here on SIGALRM ends a process that hangs, as the
            # alarm of fork_and_run, which the timer replaced, would have.
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(30 if state["child"] == 0 else 60)

        signal.signal(signal.SIGALRM, handler)
        writer = None
        if source == "pipe":
            writer = subprocess.Popen([sys.executable, "-c", SLOW_WRITER], stdout=subprocess.PIPE)
            path, expected, after = (f"/proc/self/fd/{writer.stdout.fileno()}",
                                     list(range(200)), 0.1)
        elif source == "fifo":
            writer = subprocess.Popen([sys.executable, "-c", FIFO_WRITER, fifo])
            path, expected, after = fifo, list(range(200)), 0.1
        else:
            path, expected, after = fork_key_file, FORK_KEYS, 0.02
        state["reading"] = True
        signal.setitimer(signal.ITIMER_REAL, after)
        try:
            got = read_keys(path)
            outcome = ["returned", got == expected]
        except BaseException as error:
            outcome = [type(error).__name__, [str(a) for a in error.args]]
        state["reading"] = False

        if os.getpid() != parent:  # the child
            try:
                later = read_keys(fork_key_file) == FORK_KEYS
            except BaseException as error:
                later = repr(error)
            os.write(report_write, json.dumps({"outcome": outcome, "later": later}).encode())
            os._exit(0)

        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(60)
        os.close(report_write)
        chunks = []
        while chunk := os.read(report_read, 65536):
            chunks.append(chunk)
        os.close(report_read)
        child_status = None
        if state["child"] is not None:
            _, status = os.waitpid(state["child"], 0)
            child_status = (os.WEXITSTATUS(status) if os.WIFEXITED(status)
                            else f"signal {os.WTERMSIG(status)}")
        if writer is not None:
            writer.wait(timeout=30)
            if writer.stdout is not None:
                writer.stdout.close()
        return {"parent": outcome, "forked": state["child"] is not None,
                "outside": state["outside"], "child_status": child_status,
                "child": json.loads(b"".join(chunks)) if chunks else None}

    assert fork_and_run(body, timeout=90) == {
        "parent": ["returned", True], "forked": True, "outside": 0, "child_status": 0,
        "child": {"outcome": ["OSError", [FORKED_DURING_READ]], "later": True}}


# --- read_keys and the interpreter lock -----------------------------------------------------

# Many pipe-fulls of text (a pipe holds 64 KiB), so that a writer must wait for the reader
# again and again.
PIPE_KEYS = [k * 0x9E3779B97F4A7C15 % 2**64 for k in range(60000)]


def pipe_to_read(kind, directory):
    """A pipe for read_keys: (path, write end, descriptors to close after the read). "pipe"
    is an unnamed pipe named through /proc/self/fd, "fifo" a FIFO in `directory`, opened for
    writing behind a reader that never reads, so that neither open waits; "late fifo" a FIFO
    that its writer opens (write end None) once read_keys has it open."""
    if kind == "pipe":
        read_end, write_end = os.pipe()
        return f"/proc/self/fd/{read_end}", write_end, [read_end]
    path = os.path.join(directory, "keys.fifo")
    os.mkfifo(path)
    if kind == "late fifo":
        return path, None, []
    idle_reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    return path, os.open(path, os.O_WRONLY), [idle_reader]


@pytest.mark.parametrize("kind", ["pipe", "fifo", "late fifo"])
def test_read_keys_of_a_pipe_fed_by_a_thread_of_this_process(tmp_path, kind):
    """The writer is a Python thread: it needs the interpreter lock between its writes,
    which the read must leave free while it waits for the pipe, and, for a late FIFO, while
    it waits for the writer's open (which waits for the read's). In a child, whose alarm
    ends it if the read and its writer wait for each other."""
    text = "".join(f"{key}\n" for key in PIPE_KEYS).encode()

    def body():
        path, write_end, to_close = pipe_to_read(kind, str(tmp_path))
        writer_failure = []

        def write_all():
            try:
                fd = write_end
                if fd is None:
                    time.sleep(0.2)  # after the read has found no writer there
                    fd = os.open(path, os.O_WRONLY)
                with os.fdopen(fd, "wb", buffering=0) as pipe:
                    for start in range(0, len(text), 4096):
                        pipe.write(text[start:start + 4096])
            except BaseException as error:
                writer_failure.append(repr(error))

        writer = threading.Thread(target=write_all)
        writer.start()
        keys = read_keys(path)
        writer.join()
        for fd in to_close:
            os.close(fd)
        return {"keys": keys, "writer_failure": writer_failure}

    assert fork_and_run(body, timeout=60) == {"keys": PIPE_KEYS, "writer_failure": []}


def test_other_threads_run_while_read_keys_waits_on_a_quiet_pipe():
    """A thread waits in read_keys for a pipe that holds nothing more, its writer still
    open; meanwhile the main thread runs Python code, and then writes the rest."""

    def body():
        read_end, write_end = os.pipe()
        os.write(write_end, b"1\n")
        outcome = {}

        def read():
            try:
                outcome["keys"] = read_keys(f"/proc/self/fd/{read_end}")
            except BaseException as error:
                outcome["raised"] = repr(error)

        reader = threading.Thread(target=read)
        reader.start()
        # The pipe is empty once the reader has taken the first key; it then waits for more.
        while struct.unpack("i", fcntl.ioctl(read_end, termios.FIONREAD, bytes(4)))[0] != 0:
            time.sleep(0.001)
        counted = sum(1 for _ in range(100000))
        outcome["waiting_while_main_ran"] = reader.is_alive()
        os.write(write_end, b"2\n3\n")
        os.close(write_end)
        reader.join()
        os.close(read_end)
        outcome["counted"] = counted
        return outcome

    assert fork_and_run(body, timeout=30) == {"keys": [1, 2, 3], "waiting_while_main_ran": True,
                                               "counted": 100000}


def test_other_threads_run_while_read_keys_parses_a_large_file(tmp_path):
    # Large enough to be parsed on a thread of its own while the ints are made.
    keys = [k * 0x9E3779B97F4A7C15 % 2**64 for k in range(400000)]
    path = tmp_path / "keys.txt"
    path.write_text("".join(f"{key}\n" for key in keys))
    result, during = progress_of_other_threads_during(lambda: read_keys(str(path)))
    assert result == keys
    assert during > 0


def test_many_threads_read_keys_at_once(tmp_path):
    """Stress: threads reading a key file large enough for the parsing thread, and threads
    reading pipes that other threads feed, all at once, each making its list with the lock
    while the others read without it. In a fresh interpreter (a forked child would reuse
    the stacks of threads the test process had, which AddressSanitizer still marks), ended
    by the timeout if a read hangs."""
    keys = [k * 0x9E3779B97F4A7C15 % 2**64 for k in range(200000)]
    path = tmp_path / "keys.txt"
    path.write_text("".join(f"{key}\n" for key in keys))
    result = run_python(f"""
        import os, sys, threading
        from _tarnwell import read_keys
        keys = [k * 0x9E3779B97F4A7C15 % 2**64 for k in range(200000)]
        pipe_keys = [k * 0x9E3779B97F4A7C15 % 2**64 for k in range(60000)]  # PIPE_KEYS
        text = "".join(f"{{key}}\\n" for key in pipe_keys).encode()
        errors = []

        def read_file():
            for _ in range(4):
                assert read_keys({str(path)!r}) == keys

        def read_pipe():
            read_end, write_end = os.pipe()

            def write_all():
                with os.fdopen(write_end, "wb", buffering=0) as pipe:
                    for start in range(0, len(text), 4096):
                        pipe.write(text[start:start + 4096])

            writer = threading.Thread(target=write_all)
            writer.start()
            try:
                assert read_keys(f"/proc/self/fd/{{read_end}}") == pipe_keys
            finally:
                writer.join()
                os.close(read_end)

        def guarded(task):
            try:
                task()
            except BaseException as error:  # a thread that dies fails the test
                errors.append(repr(error))

        threads = [threading.Thread(target=guarded, args=(task,))
                   for task in [read_file] * 6 + [read_pipe] * 3]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(errors or "exact")
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["exact"]
