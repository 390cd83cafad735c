"""Store.verify: the sizes of the shard files a store holds open against the geometry it
was opened with, which opening itself never checks."""

import os

import pytest

import _tarnwell
from support import row_bytes, write_store

Store = _tarnwell.Store


def verify_outcome(store):
    """None, or the text of the ValueError verify raised (its only argument)."""
    try:
        return store.verify()
    except ValueError as error:
        assert type(error) is ValueError and len(error.args) == 1
        return error.args[0]


@pytest.mark.parametrize("written, opened, expected", [
    # (shards, rows_per_shard, width, last_rows) written; (rows_per_shard, width) opened
    ((3, 10, 8, None), (10, 8), None),
    ((3, 10, 8, 7), (10, 8), None),
    ((3, 10, 8, 0), (10, 8), None),
    ((1, 10, 8, 3), (10, 8), None),  # the only shard is the last
    ((3, 10, 8, None), (10, 4),
     "shard file shard_000.bin holds 80 bytes, expected 40 (10 rows of 4 bytes)"),
    ((3, 10, 8, None), (10, 16),
     "shard file shard_000.bin holds 80 bytes, expected 160 (10 rows of 16 bytes)"),
    ((3, 10, 8, None), (8, 8),
     "shard file shard_000.bin holds 80 bytes, expected 64 (8 rows of 8 bytes)"),
    ((3, 10, 8, None), (20, 8),
     "shard file shard_000.bin holds 80 bytes, expected 160 (20 rows of 8 bytes)"),
    # Whole rows of 8 bytes, but not of the 6 it was opened with.
    ((1, 10, 8, 1), (10, 6),
     "shard file shard_000.bin holds 8 bytes, expected at most 60 "
     "(the last shard: up to 10 whole rows of 6 bytes)"),
])
def test_a_store_opened_with_the_wrong_geometry_is_named(tmp_path, written, opened, expected):
    shards, rows_per_shard, width, last_rows = written
    directory = write_store(tmp_path / "store", shards, rows_per_shard, width,
                            last_rows=last_rows)
    store = Store(directory, shards, *opened)  # opening checks nothing
    assert verify_outcome(store) == expected


def test_only_the_last_shard_may_be_short(tmp_path):
    directory = write_store(tmp_path / "store", 3, 10, 8)
    os.truncate(os.path.join(directory, "shard_001.bin"), 72)  # nine whole rows
    os.truncate(os.path.join(directory, "shard_002.bin"), 4)  # half a row
    assert verify_outcome(Store(directory, 3, 10, 8)) == (
        "shard file shard_001.bin holds 72 bytes, expected 80 (10 rows of 8 bytes)")
    os.truncate(os.path.join(directory, "shard_001.bin"), 80)
    assert verify_outcome(Store(directory, 3, 10, 8)) == (
        "shard file shard_002.bin holds 4 bytes, expected at most 80 "
        "(the last shard: up to 10 whole rows of 8 bytes)")
    with open(os.path.join(directory, "shard_002.bin"), "ab") as last:
        last.write(bytes(4 + 80))  # eleven rows
    assert verify_outcome(Store(directory, 3, 10, 8)) == (
        "shard file shard_002.bin holds 88 bytes, expected at most 80 "
        "(the last shard: up to 10 whole rows of 8 bytes)")


def test_a_shard_found_under_its_badge_name_is_named_so(tmp_path):
    directory = write_store(tmp_path / "store", 3, 10, 8)
    os.remove(os.path.join(directory, "shard_001.bin"))
    (tmp_path / "store" / "badge_001.bin").write_bytes(bytes(24))
    assert verify_outcome(Store(directory, 3, 10, 8)) == (
        "shard file badge_001.bin holds 24 bytes, expected 80 (10 rows of 8 bytes)")
    assert verify_outcome(Store(directory, 2, 10, 8)) is None  # the last: three whole rows


def test_the_files_checked_are_the_ones_the_store_serves(tmp_path):
    directory = write_store(tmp_path / "store", 2, 10, 8)
    store = Store(directory, 2, 10, 8)
    # Replaced in the directory after opening: the store serves, and checks, the old file.
    replacement = tmp_path / "replacement.bin"
    replacement.write_bytes(bytes(3))
    os.replace(replacement, os.path.join(directory, "shard_000.bin"))
    assert verify_outcome(store) is None
    assert store.fetch_one(0) == row_bytes(0, 8)
    assert "holds 3 bytes" in verify_outcome(Store(directory, 2, 10, 8))
    # Cut in place: the open file itself is shorter now.
    os.truncate(os.path.join(directory, "shard_001.bin"), 5)
    assert verify_outcome(store) == (
        "shard file shard_001.bin holds 5 bytes, expected at most 80 "
        "(the last shard: up to 10 whole rows of 8 bytes)")


def test_the_store_keeps_serving_after_a_failed_check(tmp_path):
    directory = write_store(tmp_path / "store", 2, 10, 8)
    store = Store(directory, 2, 5, 8)
    assert verify_outcome(store) is not None
    assert store.fetch([9, 0]) == row_bytes(9 - 5 + 10, 8) + row_bytes(0, 8)


def test_stores_without_shards_or_of_width_zero(tmp_path):
    assert Store(str(tmp_path / "absent"), 0, 10, 8).verify() is None
    directory = write_store(tmp_path / "empty", 2, 10, 0)
    assert Store(directory, 2, 10, 0).verify() is None
    assert verify_outcome(Store(write_store(tmp_path / "full", 2, 10, 1), 2, 10, 0)) == (
        "shard file shard_000.bin holds 10 bytes, expected 0 (10 rows of 0 bytes)")


def test_an_expected_size_past_64_bits_is_shown_exactly(tmp_path):
    directory = write_store(tmp_path / "store", 2, 0, 8)
    assert verify_outcome(Store(directory, 2, 2**63, 4)) == (
        f"shard file shard_000.bin holds 0 bytes, expected {2**65} ({2**63} rows of 4 bytes)")
