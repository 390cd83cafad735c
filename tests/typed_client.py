"""A typed client of _tarnwell: every call, with the argument kinds that users pass.

Checked twice: `mypy --strict --warn-unused-ignores` checks it against the installed stub
package (scripts/test.sh), and test_typed_client.py runs it against the installed module.
So each call below is one the stub accepts and the module serves, and each line marked
`# type: ignore[...]` is one the stub refuses (an unused ignore is a mypy error) and the
module refuses too (refused() wants its TypeError).
"""

import array
import os
import pickle
from collections.abc import Callable
from typing import assert_type

import numpy as np

import _tarnwell

SHARDS, ROWS_PER_SHARD, WIDTH = 3, 10, 16
SLOT_BYTES = 8
PLE_QWEN_V1 = 1


def row(row_id: int) -> bytes:
    return row_id.to_bytes(8, "little") * (WIDTH // 8)


def make_files(directory: str) -> tuple[str, str, str]:
    """A store whose row r holds r, a view of 5 records with a manifest, a key file."""
    store_dir = os.path.join(directory, "store")
    os.makedirs(store_dir)
    for shard in range(SHARDS):
        with open(os.path.join(store_dir, f"shard_{shard:03d}.bin"), "wb") as f:
            f.write(b"".join(row(shard * ROWS_PER_SHARD + r) for r in range(ROWS_PER_SHARD)))
    view_path = os.path.join(directory, "records.bin")
    with open(view_path, "wb") as f:
        f.write(b"".join(i.to_bytes(SLOT_BYTES, "little") for i in range(6)))
    with open(os.path.join(directory, "records.manifest.json"), "w") as f:
        f.write('{"slot_bytes": 8, "grans": 5}')
    keys_path = os.path.join(directory, "keys.txt")
    with open(keys_path, "w") as f:
        f.write("7\n18446744073709551615\n0\n")
    return store_dir, view_path, keys_path


def refused(call: Callable[[], object]) -> None:
    try:
        call()
    except TypeError:
        return
    raise AssertionError("the module accepted an argument that its stub refuses")


def use_store(store_dir: str) -> None:
    store = _tarnwell.Store(store_dir, SHARDS, ROWS_PER_SHARD, WIDTH)
    numpy_store = _tarnwell.Store(
        dir=store_dir, shards=np.uint64(SHARDS), rows_per_shard=np.int32(ROWS_PER_SHARD),
        width=np.uint16(WIDTH), threads=np.uint64(2))
    assert_type(store.width, int)
    assert_type(store.total_rows, int)
    assert store.width == numpy_store.width == WIDTH
    assert store.total_rows == SHARDS * ROWS_PER_SHARD

    wanted = [29, 0, 11, 11]
    expected = b"".join(row(r) for r in wanted)
    # One call per kind of argument, so that each is checked against the stub as it is.
    assert assert_type(store.fetch(wanted), bytes) == expected
    assert store.fetch(tuple(wanted)) == expected
    assert store.fetch(np.array(wanted, dtype=np.uint64)) == expected
    assert store.fetch(np.array(wanted, dtype=np.int32)) == expected
    assert store.fetch(np.repeat(np.array(wanted, dtype=np.int64), 2)[::2]) == expected
    assert store.fetch([np.uint64(r) for r in wanted]) == expected
    assert store.fetch(array.array("Q", wanted)) == expected
    assert store.fetch(memoryview(array.array("i", wanted))) == expected
    assert store.fetch(bytes(wanted)) == expected
    assert store.fetch(range(0)) == b""
    assert assert_type(store.fetch_one(np.uint64(29)), bytes) == row(29)
    assert store.fetch_one(True) == row(1)
    rows = np.frombuffer(store.fetch(np.arange(12, dtype=np.uint64)), dtype=np.uint8)
    assert rows.reshape(-1, WIDTH).shape == (12, WIDTH)
    into = np.zeros((len(wanted), WIDTH), dtype=np.uint8)
    assert assert_type(store.fetch_into(wanted, into), int) == len(expected)
    assert into.tobytes() == expected
    into_bytearray = bytearray(len(expected) + 3)
    assert store.fetch_into(np.array(wanted, dtype=np.uint64), into_bytearray) == len(expected)
    assert bytes(into_bytearray[:len(expected)]) == expected
    assert store.fetch_into(wanted, memoryview(into_bytearray)) == len(expected)
    assert store.fetch_into(wanted, array.array("Q", bytes(len(expected)))) == len(expected)
    assert_type(store.close(), None)
    assert_type(store.verify(), None)
    reopened = pickle.loads(pickle.dumps(store))
    assert isinstance(reopened, _tarnwell.Store) and reopened.fetch(wanted) == expected
    assert_type(store.__reduce__()[1], tuple[str, int, int, int, int])

    refused(lambda: store.fetch("0,1"))  # type: ignore[arg-type]
    refused(lambda: store.fetch(r for r in wanted))  # type: ignore[arg-type]
    refused(lambda: store.fetch([0.5]))  # type: ignore[list-item]
    refused(lambda: store.fetch_one(1.0))  # type: ignore[arg-type]
    refused(lambda: store.fetch_one(None))  # type: ignore[arg-type]
    refused(lambda: store.fetch_into(wanted, "out"))  # type: ignore[arg-type]
    refused(lambda: store.fetch_into(wanted, None))  # type: ignore[arg-type]
    refused(lambda: _tarnwell.Store(store_dir.encode(), SHARDS, ROWS_PER_SHARD, WIDTH))  # type: ignore[arg-type]
    refused(lambda: _tarnwell.Store(store_dir, SHARDS, ROWS_PER_SHARD, WIDTH, None))  # type: ignore[arg-type]
    refused(subclass_store)


def subclass_store() -> None:
    class Sub(_tarnwell.Store):  # type: ignore[misc]
        pass


def use_view(view_path: str) -> None:
    view = _tarnwell.View(view_path)
    assert assert_type(view.len(), int) == 5
    assert assert_type(view.slot_bytes(), int) == SLOT_BYTES
    assert assert_type(view.read_record(np.int64(3)), bytes) == (3).to_bytes(SLOT_BYTES, "little")
    indices = np.array([4, 0, 2], dtype=np.uint32)
    records = assert_type(view.read_records(indices), bytes)
    assert np.frombuffer(records, dtype="<u8").tolist() == [4, 0, 2]
    assert view.read_records(array.array("H", [1])) == (1).to_bytes(SLOT_BYTES, "little")
    records_into = bytearray(3 * SLOT_BYTES)
    assert assert_type(view.read_records_into(indices, records_into), int) == 3 * SLOT_BYTES
    assert bytes(records_into) == records
    assert_type(view.close(), None)

    refused(lambda: view.read_records("012"))  # type: ignore[arg-type]
    refused(lambda: view.read_record("0"))  # type: ignore[arg-type]
    refused(lambda: _tarnwell.View(os.fsencode(view_path)))  # type: ignore[arg-type]


def use_row_ids_and_keys(keys_path: str) -> None:
    assert assert_type(_tarnwell.abi_version(), int) == 1
    tokens = [9707, 11, 1879]
    by_list = assert_type(_tarnwell.rowids_for_seq(tokens, PLE_QWEN_V1), list[list[int]])
    by_array = _tarnwell.rowids_for_seq(np.array(tokens, dtype=np.uint32), np.uint8(PLE_QWEN_V1))
    assert by_list == by_array and len(by_list) == 3 and all(len(ids) == 16 for ids in by_list)
    with_history = assert_type(
        _tarnwell.rowids_for_seq_with_history(
            np.array([9707], dtype=np.int64), [np.uint32(11), np.uint32(1879)], PLE_QWEN_V1),
        list[list[int]])
    assert with_history == by_list[1:]
    ids = np.zeros(len(tokens) * 16, dtype=np.uint64)
    assert assert_type(_tarnwell.rowids_into(tokens, PLE_QWEN_V1, ids), int) == ids.size
    assert ids.tolist() == [i for ids_of_token in by_list for i in ids_of_token]
    step = np.array([tokens, tokens], dtype=np.uint32)  # two sequences, their last token new
    step_ids = np.zeros((2, 16), dtype=np.uint64)
    assert _tarnwell.rowids_into(step, PLE_QWEN_V1, step_ids, history=np.int8(2)) == 32
    assert step_ids.tolist() == [by_list[2], by_list[2]]
    assert assert_type(_tarnwell.read_keys(keys_path), list[int]) == [7, 2**64 - 1, 0]

    refused(lambda: _tarnwell.rowids_for_seq(9707, PLE_QWEN_V1))  # type: ignore[arg-type]
    refused(lambda: _tarnwell.rowids_for_seq(tokens, 1.0))  # type: ignore[arg-type]
    refused(lambda: _tarnwell.rowids_into(tokens, PLE_QWEN_V1, ids, history=None))  # type: ignore[arg-type]
    refused(lambda: _tarnwell.read_keys(os.fsencode(keys_path)))  # type: ignore[arg-type]


def main(directory: str) -> None:
    store_dir, view_path, keys_path = make_files(directory)
    use_store(store_dir)
    use_view(view_path)
    use_row_ids_and_keys(keys_path)


if __name__ == "__main__":
    import tempfile

    with tempfile.TemporaryDirectory() as scratch:
        main(scratch)
    print("typed client: every call as typed")
