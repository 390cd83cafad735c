"""Pickling: a Store travels as the arguments it was opened with and is opened anew where
it is unpickled (a spawned worker, say); a View cannot be pickled."""

import copy
import multiprocessing
import os
import pickle

import pytest

import _tarnwell
from support import row_bytes, worker_pool, write_store

Store = _tarnwell.Store
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


class Text(str):
    pass


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", ["store", "störe ✓ 店"])
def test_an_unpickled_store_is_opened_with_the_same_arguments(tmp_path, name, protocol):
    directory = write_store(tmp_path / name, 3, 10, 8, last_rows=4)
    store = Store(Text(directory), 3, 10, 8, threads=5)
    assert store.__reduce__() == (Store, (directory, 3, 10, 8, 5))
    assert type(store.__reduce__()[1][0]) is str

    again = pickle.loads(pickle.dumps(store, protocol))
    assert type(again) is Store and again is not store
    assert again.__reduce__() == (Store, (directory, 3, 10, 8, 5))
    assert (again.width, again.total_rows) == (8, 30)
    request = [29, 0, 24, 13, 13]
    assert again.fetch(request) == store.fetch(request) == b"".join(
        row_bytes(r, 8) if r < 24 else bytes(8) for r in request)


def test_the_default_threads_and_the_largest_values_travel(tmp_path):
    directory = write_store(tmp_path / "store", 1, 0, 0)
    store = Store(directory, 1, 2**64 - 1, 2**64 - 1)
    assert store.__reduce__() == (Store, (directory, 1, 2**64 - 1, 2**64 - 1, 32))
    again = pickle.loads(pickle.dumps(store))
    assert again.__reduce__() == store.__reduce__()
    assert again.total_rows == 2**64 - 1


def test_unpickling_opens_the_directory_anew(tmp_path):
    directory = write_store(tmp_path / "store", 2, 10, 8)
    store = Store(directory, 2, 10, 8)
    pickled = pickle.dumps(store)
    # A file replaced after the store opened is seen only by a store opened after it.
    replacement = tmp_path / "replacement.bin"
    replacement.write_bytes(b"\xee" * 80)
    os.replace(replacement, os.path.join(directory, "shard_001.bin"))
    assert store.fetch_one(10) == row_bytes(10, 8)
    assert pickle.loads(pickled).fetch_one(10) == b"\xee" * 8
    assert copy.copy(store).fetch_one(10) == b"\xee" * 8
    # Nothing of the open files travels: without the directory there is nothing to open.
    os.remove(os.path.join(directory, "shard_000.bin"))
    with pytest.raises(OSError) as caught:
        pickle.loads(pickled)
    assert caught.value.args == ("No such file or directory (os error 2)",)
    assert store.fetch_one(0) == row_bytes(0, 8)


def fetch_in_worker(store, request):
    return store.fetch(request), store.total_rows


def test_a_store_is_handed_to_a_spawned_worker(tmp_path):
    directory = write_store(tmp_path / "store", 3, 50, 16)
    store = Store(directory, 3, 50, 16)
    request = [149, 0, 75, 75, 3]
    with worker_pool(multiprocessing.get_context("spawn"), 1) as pool:
        rows, total_rows = pool.apply_async(fetch_in_worker, (store, request)).get(timeout=120)
    assert total_rows == 150
    assert rows == store.fetch(request) == b"".join(row_bytes(r, 16) for r in request)



@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_view_cannot_be_pickled(tmp_path, protocol):
    (tmp_path / "records.bin").write_bytes(bytes(64))
    view = _tarnwell.View(str(tmp_path / "records.bin"))
    with pytest.raises(TypeError, match="cannot pickle 'View' object"):
        pickle.dumps(view, protocol)
    with pytest.raises(TypeError):
        copy.copy(view)
