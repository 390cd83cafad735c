"""Writes a store from a two-dimensional array: a numpy array saved with np.save, or one
tensor of a safetensors file. Row i of the store is row i of the array, as its bytes:
rows back to back, rows_per_shard of them to each shard file, the last shard holding
what is left. Then opens the store, checks its files with verify() and reads every row
back against the array.

    python examples/array_to_store.py OUT_DIR --rows-per-shard N --npy TABLE.npy
    python examples/array_to_store.py OUT_DIR --rows-per-shard N \\
        --safetensors MODEL.safetensors --tensor NAME

Prints the arguments that open the store.
"""

import argparse
import json
import os

import numpy as np

import _tarnwell


def safetensors_rows(path, name):
    """The rows of tensor `name` of a safetensors file, as a (rows, bytes per row) uint8
    array mapped from the file: its header is 8 bytes of length and that much JSON,
    which gives each tensor's shape and place in the data that follows."""
    with open(path, "rb") as f:
        header_size = int.from_bytes(f.read(8), "little")
        entry = json.loads(f.read(header_size))[name]
    start, end = entry["data_offsets"]
    data = np.memmap(path, np.uint8, "r", offset=8 + header_size + start, shape=(end - start,))
    return data.reshape(entry["shape"][0], -1)


def write_store(table, directory, rows_per_shard):
    """Writes the rows of `table` as shard files into `directory`; returns the store's
    shard count and width. A memmap input is written slice by slice from the file."""
    rows = np.ascontiguousarray(table).reshape(len(table), -1).view(np.uint8)
    os.makedirs(directory, exist_ok=True)
    shards = max(1, -(-len(rows) // rows_per_shard))  # the last shard holds the rest
    for shard in range(shards):
        part = rows[shard * rows_per_shard:(shard + 1) * rows_per_shard]
        part.tofile(os.path.join(directory, f"shard_{shard:03}.bin"))
    return shards, rows.shape[1]


def check_store(store, table, batch=65_536):
    """Every row of the store against the array, in batches of `batch` rows."""
    rows = np.ascontiguousarray(table).reshape(len(table), -1).view(np.uint8)
    for first in range(0, len(rows), batch):
        ids = np.arange(first, min(first + batch, len(rows)), dtype=np.uint64)
        if store.fetch(ids) != rows[first:first + len(ids)].tobytes():
            raise SystemExit(f"rows {first}..{first + len(ids) - 1} differ from the array")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir")
    parser.add_argument("--rows-per-shard", type=int, required=True)
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--npy", help="an array saved with np.save")
    source.add_argument("--safetensors", help="a safetensors file (with --tensor)")
    parser.add_argument("--tensor", help="the tensor of the safetensors file")
    args = parser.parse_args()
    if args.safetensors and not args.tensor:
        parser.error("--safetensors needs --tensor")
    if args.rows_per_shard < 1:
        parser.error("--rows-per-shard must be at least 1")

    if args.npy:
        table = np.load(args.npy, mmap_mode="r")
    else:
        table = safetensors_rows(args.safetensors, args.tensor)
    if table.ndim < 2 or len(table) == 0:
        raise SystemExit(f"expected a table of rows, got an array of shape {table.shape}")
    shards, width = write_store(table, args.out_dir, args.rows_per_shard)

    store = _tarnwell.Store(args.out_dir, shards, args.rows_per_shard, width)
    store.verify()
    check_store(store, table)
    print(f"Store({args.out_dir!r}, shards={shards}, rows_per_shard={args.rows_per_shard}, "
          f"width={width}): {len(table)} rows, verified and read back")


if __name__ == "__main__":
    main()
