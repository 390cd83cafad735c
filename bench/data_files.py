"""The data files that the fetch and view benchmarks read: written once, then reused.

A store is SHARDS shard files of one size, a multiple of every width measured, so that
stores of each width open over the same files with different rows_per_shard. A view is
one data file and, per width, a hard link to it named for the width beside a manifest
that gives the width as the slot size: every width reads the same cached pages. Each set
lives in a folder named for its geometry; its files are written with fsync (only clean
pages can be evicted) and a geometry file written last marks the set complete, so an
interrupted or different set is written again rather than trusted.
"""

import json
import os
import shutil
import time

import numpy as np

SHARDS = 128
# Shard and view sizes are multiples of this, so that widths 128 and 2,560 (and 256, 512,
# 1,280) divide them exactly.
UNIT_BYTES = 2560
# About 4.5 GB for each of the store and the view: a cold request of 65,536 rows of 2,560
# bytes touches about 1.5 pages per row (half the rows straddle two pages), about 96,000
# pages, and the data must be at least ten times that for the request to find nothing
# cached by chance.
FULL_SHARD_BYTES = 13_824 * UNIT_BYTES
QUICK_SHARD_BYTES = 1_536 * UNIT_BYTES
FULL_VIEW_BYTES = SHARDS * FULL_SHARD_BYTES
QUICK_VIEW_BYTES = SHARDS * QUICK_SHARD_BYTES
# Room left free on the disk beside the data.
SPARE_BYTES = 1 << 30
_CHUNK_BYTES = 16 << 20


def _check_free_space(directory, needed):
    probe = directory
    while not os.path.exists(probe):
        probe = os.path.dirname(probe)
    free = shutil.disk_usage(probe).free
    if free < needed + SPARE_BYTES:
        raise SystemExit(
            f"Not enough free disk space for the benchmark data: it needs {needed / 1e9:.1f} GB "
            f"(and {SPARE_BYTES / 1e9:.1f} GB to spare) in {directory}, but {free / 1e9:.1f} GB "
            f"are free there. Pass --data-dir on a disk with more room, or --quick for smaller "
            f"data.")


def _write_random(path, size, seed):
    generator = np.random.default_rng(seed)
    with open(path, "wb") as f:
        for start in range(0, size, _CHUNK_BYTES):
            f.write(generator.bytes(min(_CHUNK_BYTES, size - start)))
        f.flush()
        os.fsync(f.fileno())


def _ensure(directory, files, geometry, what):
    """Makes `directory` hold exactly `files` ((path, size, seed) each) unless a complete set
    of the same `geometry` is already there. Returns whether it wrote anything."""
    marker = os.path.join(directory, "geometry.json")
    try:
        with open(marker) as f:
            if (json.load(f) == geometry
                    and all(os.path.getsize(path) == size for path, size, _ in files)):
                return False
    except (OSError, ValueError):
        pass
    shutil.rmtree(directory, ignore_errors=True)
    total = sum(size for _, size, _ in files)
    _check_free_space(directory, total)
    os.makedirs(directory)
    print(f"writing {what}: {total / 1e9:.2f} GB in {directory} ...", flush=True)
    start = time.perf_counter()
    for path, size, seed in files:
        _write_random(path, size, seed)
    with open(marker, "w") as f:
        json.dump(geometry, f)
        f.flush()
        os.fsync(f.fileno())
    print(f"  written in {time.perf_counter() - start:.0f} s", flush=True)
    return True


class StoreFiles:
    """SHARDS shard files of `shard_bytes` each under `root`."""

    def __init__(self, root, shard_bytes):
        self.shard_bytes = shard_bytes
        self.directory = os.path.join(root, f"store-{SHARDS}x{shard_bytes}")
        self.paths = [os.path.join(self.directory, f"shard_{s:03d}.bin") for s in range(SHARDS)]

    @property
    def total_bytes(self):
        return SHARDS * self.shard_bytes

    def rows_per_shard(self, width):
        return self.shard_bytes // width

    def ensure(self):
        files = [(path, self.shard_bytes, 1000 + s) for s, path in enumerate(self.paths)]
        return _ensure(self.directory, files, {"shards": SHARDS, "shard_bytes": self.shard_bytes},
                       "the store")


class ViewFiles:
    """One view data file of `view_bytes` under `root`, read at any width through a hard
    link and manifest per width."""

    def __init__(self, root, view_bytes):
        self.view_bytes = view_bytes
        self.directory = os.path.join(root, f"view-{view_bytes}")
        self.data_path = os.path.join(self.directory, "records.bin")
        self.paths = [self.data_path]

    @property
    def total_bytes(self):
        return self.view_bytes

    def ensure(self):
        return _ensure(self.directory, [(self.data_path, self.view_bytes, 2000)],
                       {"view_bytes": self.view_bytes}, "the view")

    def path(self, width):
        """The path to open as a View of records of `width` bytes."""
        path = os.path.join(self.directory, f"records-{width}.bin")
        if not os.path.exists(path):
            os.link(self.data_path, path)
        with open(os.path.join(self.directory, f"records-{width}.manifest.json"), "w") as f:
            json.dump({"slot_bytes": width}, f)
        return path
