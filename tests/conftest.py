"""Shared fixtures of the Python tests, which run against the installed module."""

import os

import pytest


def open_descriptor_count():
    """The number of descriptors this process has open."""
    return len(os.listdir("/proc/self/fd")) - 1  # minus the listing's own descriptor


def row_bytes(row_id, width):
    """The content the sample stores give row `row_id`: a pattern unique to the row."""
    seed = (row_id * 2654435761) & 0xFFFFFFFF
    return bytes((seed >> (8 * (i % 4)) ^ i * 7) & 0xFF for i in range(width))


def write_store(directory, shards, rows_per_shard, width, *, last_rows=None, prefix="shard_"):
    """Writes a store whose row r holds row_bytes(r); the last shard may be shorter."""
    os.makedirs(directory, exist_ok=True)
    for shard in range(shards):
        rows = rows_per_shard
        if last_rows is not None and shard == shards - 1:
            rows = last_rows
        first = shard * rows_per_shard
        with open(os.path.join(directory, f"{prefix}{shard:03d}.bin"), "wb") as f:
            f.write(b"".join(row_bytes(first + r, width) for r in range(rows)))
    return str(directory)


@pytest.fixture
def fd_count():
    return open_descriptor_count
