"""Real files that fail under a store, a view or a key list: files truncated, replaced or
unlinked after opening, special files in place of a shard (a directory, a FIFO, a socket,
a symbolic-link loop, /proc/self/mem), unreadable files (in a child that gives up root),
and a store of over 1,000 shards with some missing. Each case ends in the stated
exception or the stated bytes, leaves no descriptor open, and the module serves as
before afterwards."""

import errno
import os
import pwd
import shutil
import socket
import tempfile

import pytest

import _tarnwell
from support import (fork_and_run, open_descriptor_count, row_bytes, system_error_text,
                     write_store)

Store = _tarnwell.Store
View = _tarnwell.View
read_keys = _tarnwell.read_keys


def raises_oserror(call, code_or_text):
    """Runs `call`, which must raise a plain OSError whose only argument is the system's
    text for the code (or the given text)."""
    text = system_error_text(code_or_text) if isinstance(code_or_text, int) else code_or_text
    with pytest.raises(OSError) as caught:
        call()
    assert type(caught.value) is OSError
    assert caught.value.args == (text,)


def expected_rows(row_ids, rows_per_shard, width, shard_sizes):
    """The rows as the files hold them: row_bytes cut at the end of its shard file (whose
    size shard_sizes gives), zeros after."""
    out = []
    for row_id in row_ids:
        shard, row = divmod(row_id, rows_per_shard)
        present = max(0, min(width, shard_sizes[shard] - row * width))
        out.append(row_bytes(row_id, width)[:present] + bytes(width - present))
    return b"".join(out)


def assert_module_serves(directory):
    """A fresh store and view over healthy files give their exact bytes."""
    store_dir = write_store(os.path.join(directory, "healthy"), 3, 40, 100, last_rows=25)
    store = Store(store_dir, 3, 40, 100, threads=4)
    request = list(range(0, 120, 3)) + [119, 0, 64]
    assert store.fetch(request) == expected_rows(request, 40, 100, [4000, 4000, 2500])
    assert store.fetch_one(41) == row_bytes(41, 100)
    view_path = os.path.join(store_dir, "shard_000.bin")
    with open(os.path.join(store_dir, "shard_000.manifest.json"), "w") as f:
        f.write('{"slot_bytes": 100}')
    view = View(view_path)
    assert view.read_records([39, 0, 7, 8, 9]) == b"".join(
        row_bytes(r, 100) for r in [39, 0, 7, 8, 9])


@pytest.fixture
def descriptors():
    """Checks, after the test body, that every descriptor it opened is closed again and
    that the module still serves."""
    before = open_descriptor_count()
    scratch = tempfile.mkdtemp()
    yield before
    try:
        assert open_descriptor_count() == before
        assert_module_serves(scratch)
        assert open_descriptor_count() == before
    finally:
        shutil.rmtree(scratch)


# --- files changed after opening ---------------------------------------------------------

@pytest.mark.parametrize("new_size", [0, 1, 1750, 4096, 4150])
def test_a_shard_truncated_after_opening_serves_what_is_left(tmp_path, descriptors, new_size):
    rows_per_shard, width = 100, 50
    directory = write_store(tmp_path / "store", 2, rows_per_shard, width)
    store = Store(directory, 2, rows_per_shard, width)
    shard_path = os.path.join(directory, "shard_001.bin")
    # Rows 130..132 share a page, 181 and 182 lie in the second page, 199 at the end.
    request = [130, 134, 135, 181, 182, 199, 0, 99]
    full = [rows_per_shard * width] * 2
    assert store.fetch(request) == expected_rows(request, rows_per_shard, width, full)

    os.truncate(shard_path, new_size)
    cut = [full[0], new_size]
    assert store.fetch(request) == expected_rows(request, rows_per_shard, width, cut)
    assert store.fetch_one(134) == expected_rows([134], rows_per_shard, width, cut)

    # Written back, the same handle sees the whole file again: nothing was cached.
    with open(shard_path, "r+b") as f:
        f.seek(0)
        f.write(b"".join(row_bytes(100 + r, width) for r in range(rows_per_shard)))
    assert store.fetch(request) == expected_rows(request, rows_per_shard, width, full)


@pytest.mark.parametrize("how", ["renamed over", "unlinked"])
def test_a_store_keeps_serving_the_files_it_opened(tmp_path, descriptors, how):
    directory = write_store(tmp_path / "store", 2, 10, 8)
    store = Store(directory, 2, 10, 8)
    shard_path = os.path.join(directory, "shard_001.bin")
    if how == "renamed over":
        replacement = tmp_path / "replacement.bin"
        replacement.write_bytes(b"\x5a" * 80)
        os.replace(replacement, shard_path)
    else:
        os.remove(shard_path)
    request = [19, 10, 3, 15]
    assert store.fetch(request) == b"".join(row_bytes(r, 8) for r in request)
    del store
    if how == "renamed over":
        # A store opened now sees the new file.
        assert Store(directory, 2, 10, 8).fetch([15]) == b"\x5a" * 8
    else:
        raises_oserror(lambda: Store(directory, 2, 10, 8), errno.ENOENT)


@pytest.mark.parametrize("how", ["renamed over", "unlinked", "manifest renamed over"])
def test_a_view_keeps_serving_the_file_it_opened(tmp_path, descriptors, how):
    path = tmp_path / "emb.bin"
    manifest = tmp_path / "emb.manifest.json"
    content = b"".join(row_bytes(r, 64) for r in range(12))
    path.write_bytes(content)
    manifest.write_text('{"slot_bytes": 64}')
    view = View(str(path))
    if how == "renamed over":
        (tmp_path / "new.bin").write_bytes(b"\x33" * 64 * 3)
        os.replace(tmp_path / "new.bin", path)
    elif how == "unlinked":
        os.remove(path)
    else:
        (tmp_path / "new.json").write_text('{"slot_bytes": 8}')
        os.replace(tmp_path / "new.json", manifest)
    assert (view.len(), view.slot_bytes()) == (12, 64)
    assert view.read_records([11, 0, 5, 5, 6]) == b"".join(
        content[64 * i:64 * i + 64] for i in [11, 0, 5, 5, 6])
    assert view.read_record(11) == content[-64:]
    del view


# --- special files in place of a shard ---------------------------------------------------

def make_directory(path):
    os.mkdir(path)


def make_fifo(path):
    os.mkfifo(path)


def make_proc_mem(path):
    # Shard offsets stay below 64 KiB, an address range never mapped, so every read fails.
    os.symlink("/proc/self/mem", path)


def make_dev_null(path):
    os.symlink("/dev/null", path)


def make_socket(path):
    with socket.socket(socket.AF_UNIX) as bound:
        bound.bind(path)


def make_loop(path):
    # With no shard_ entry, the badge_ name is opened: a link to itself.
    badge = path.replace("shard_", "badge_")
    os.symlink(os.path.basename(badge), badge)


SPECIAL_SHARDS = [
    # (what stands in for shard 1, the error of opening, the error of reading it)
    ("directory", make_directory, None, errno.EISDIR),
    ("fifo", make_fifo, None, errno.ESPIPE),
    ("proc_self_mem", make_proc_mem, None, errno.EIO),
    ("dev_null", make_dev_null, None, None),  # reads nothing: its rows are zeros
    ("socket", make_socket, errno.ENXIO, None),
    ("symlink_loop", make_loop, errno.ELOOP, None),
]


@pytest.mark.parametrize("make, open_error, read_error",
                         [case[1:] for case in SPECIAL_SHARDS],
                         ids=[case[0] for case in SPECIAL_SHARDS])
def test_a_special_file_in_place_of_a_shard(tmp_path, descriptors, make, open_error,
                                            read_error):
    directory = write_store(tmp_path / "store", 3, 10, 16)
    os.remove(os.path.join(directory, "shard_001.bin"))

    def body():
        make(os.path.join(directory, "shard_001.bin"))
        outcome = {}
        before = open_descriptor_count()
        try:
            store = Store(directory, 3, 10, 16)
        except OSError as error:
            outcome["open"] = list(error.args)
            outcome["open_type"] = type(error).__name__
            outcome["descriptors"] = open_descriptor_count() - before
            return outcome
        outcome["others"] = store.fetch([0, 29, 5]).hex()
        fetched = []
        for request in ([0, 15, 29], [10], [19, 11, 12]):
            try:
                fetched.append(store.fetch(request).hex())
            except OSError as error:
                fetched.append([type(error).__name__] + list(error.args))
        try:
            fetched.append(store.fetch_one(13).hex())
        except OSError as error:
            fetched.append([type(error).__name__] + list(error.args))
        outcome["fetched"] = fetched
        del store
        outcome["descriptors"] = open_descriptor_count() - before
        return outcome

    # In a child, so that an open that waits on the FIFO ends in a failure, not a hang.
    outcome = fork_and_run(body, timeout=30)
    assert outcome["descriptors"] == 0
    if open_error is not None:
        assert outcome == {"open": [system_error_text(open_error)], "open_type": "OSError",
                           "descriptors": 0}
        return
    assert bytes.fromhex(outcome["others"]) == b"".join(row_bytes(r, 16) for r in [0, 29, 5])
    if read_error is None:
        expected = [b"".join(row_bytes(r, 16) if r // 10 != 1 else bytes(16) for r in request)
                    for request in ([0, 15, 29], [10], [19, 11, 12], [13])]
        assert [bytes.fromhex(h) for h in outcome["fetched"]] == expected
    else:
        assert outcome["fetched"] == [["OSError", system_error_text(read_error)]] * 4


def test_a_fifo_in_place_of_a_view_does_not_wait_for_a_writer(tmp_path, descriptors):
    # A key list in a FIFO is read once its writer comes (test_views.py).
    fifo = str(tmp_path / "pipe.bin")
    os.mkfifo(fifo)

    def body():
        before = open_descriptor_count()
        view = View(fifo)
        shape = [view.len(), view.slot_bytes()]
        try:
            view.read_record(0)
            record = "read"
        except OSError as error:
            record = list(error.args)
        del view
        return [shape, record, open_descriptor_count() - before]

    assert fork_and_run(body, timeout=30) == [
        [0, 2560], ["view record index 0 out of range (count 0)"], 0]


# --- unreadable files --------------------------------------------------------------------

def unprivileged_user():
    try:
        user = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user 'nobody' to drop privileges to")
    if os.geteuid() != 0 and os.geteuid() != user.pw_uid:
        pytest.skip("dropping to 'nobody' needs root")
    return user


@pytest.fixture
def open_directory():
    """A scratch directory that any user may enter (pytest's own is private to root)."""
    directory = tempfile.mkdtemp(prefix="tarnwell-faults-")
    os.chmod(directory, 0o755)
    yield directory
    shutil.rmtree(directory)


def test_unreadable_files_fail_with_permission_denied(open_directory, descriptors):
    user = unprivileged_user()
    base = open_directory
    # A store whose shard_000.bin is unreadable, beside a readable badge_000.bin.
    guarded = write_store(os.path.join(base, "guarded"), 2, 4, 8)
    with open(os.path.join(guarded, "badge_000.bin"), "wb") as f:
        f.write(bytes(32))
    os.chmod(os.path.join(guarded, "shard_000.bin"), 0)
    # A store inside a directory that may not be entered.
    locked = write_store(os.path.join(base, "locked"), 1, 4, 8)
    # A view whose data file is unreadable; another whose manifest is.
    view_path = os.path.join(base, "emb.bin")
    with open(view_path, "wb") as f:
        f.write(b"".join(row_bytes(r, 64) for r in range(40)))
    with open(os.path.join(base, "emb.manifest.json"), "w") as f:
        f.write('{"slot_bytes": 64}')
    hidden_view = os.path.join(base, "hidden.bin")
    shutil.copy(view_path, hidden_view)
    os.chmod(hidden_view, 0)
    secret_manifest = os.path.join(base, "secret.bin")
    shutil.copy(view_path, secret_manifest)
    with open(os.path.join(base, "secret.manifest.json"), "w") as f:
        f.write('{"slot_bytes": 64}')
    os.chmod(os.path.join(base, "secret.manifest.json"), 0)
    keys = os.path.join(base, "keys.txt")
    with open(keys, "w") as f:
        f.write("1\n2\n")
    os.chmod(keys, 0)
    healthy = write_store(os.path.join(base, "healthy"), 2, 4, 8)
    for path in (base, guarded, locked, healthy):
        os.chmod(path, 0o755)
    for name in os.listdir(healthy):
        os.chmod(os.path.join(healthy, name), 0o644)
    os.chmod(locked, 0)

    def body():
        before = open_descriptor_count()
        outcomes = {}
        for name, call in [
            ("shard", lambda: Store(guarded, 2, 4, 8)),
            ("store directory", lambda: Store(locked, 1, 4, 8)),
            ("view", lambda: View(hidden_view)),
            ("keys", lambda: read_keys(keys)),
            # A manifest that cannot be read is no absent one: the defaults would size
            # the records wrongly.
            ("manifest", lambda: View(secret_manifest)),
        ]:
            try:
                call()
                outcomes[name] = "opened"
            except OSError as error:
                outcomes[name] = [type(error).__name__] + list(error.args)
        store = Store(healthy, 2, 4, 8)
        outcomes["healthy"] = store.fetch([7, 0, 4]).hex()
        del store
        outcomes["descriptors"] = open_descriptor_count() - before
        outcomes["uid"] = os.geteuid()
        return outcomes

    try:
        outcomes = fork_and_run(body, user=user)
    finally:
        os.chmod(locked, 0o755)
    denied = ["OSError", system_error_text(errno.EACCES)]
    assert outcomes == {
        "shard": denied, "store directory": denied, "view": denied, "keys": denied,
        "manifest": denied,
        "healthy": b"".join(row_bytes(r, 8) for r in [7, 0, 4]).hex(),
        "descriptors": 0, "uid": user.pw_uid,
    }


# --- a store of over 1,000 shards with some missing --------------------------------------

MANY_SHARDS = 1200


@pytest.mark.parametrize(
    "absent, loops, message",
    [
        ([517, 800, 1199], [], system_error_text(errno.ENOENT)),
        ([1199], [], system_error_text(errno.ENOENT)),
        ([517], [300], system_error_text(errno.ELOOP)),   # the lowest failing shard wins
        ([300], [517], system_error_text(errno.ENOENT)),
        ([0], [1000], system_error_text(errno.ENOENT)),
    ],
)
def test_a_store_of_many_shards_with_some_missing(tmp_path, descriptors, absent, loops,
                                                  message):
    directory = tmp_path / "many"
    directory.mkdir()
    for shard in range(MANY_SHARDS):
        # Each shard holds one row of 4 bytes: its own index.
        (directory / f"shard_{shard:03d}.bin").write_bytes(shard.to_bytes(4, "little"))
    for shard in absent + loops:
        os.remove(directory / f"shard_{shard:03d}.bin")
    for shard in loops:
        os.symlink(f"badge_{shard:03d}.bin", directory / f"badge_{shard:03d}.bin")
    before = open_descriptor_count()
    raises_oserror(lambda: Store(str(directory), MANY_SHARDS, 1, 4), message)
    assert open_descriptor_count() == before

    # Put back, the same directory opens and serves every shard.
    for shard in loops:
        os.remove(directory / f"badge_{shard:03d}.bin")
    for shard in absent + loops:
        (directory / f"badge_{shard:03d}.bin").write_bytes(shard.to_bytes(4, "little"))
    store = Store(str(directory), MANY_SHARDS, 1, 4)
    assert open_descriptor_count() == before + MANY_SHARDS
    request = list(range(MANY_SHARDS - 1, -1, -1))
    assert store.fetch(request) == b"".join(r.to_bytes(4, "little") for r in request)
    del store
    assert open_descriptor_count() == before
