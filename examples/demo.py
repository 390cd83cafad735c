"""A short tour of _tarnwell on a sample store made in the current folder."""

import os

import _tarnwell

SHARDS, ROWS_PER_SHARD, WIDTH = 4, 1000, 64


def make_sample_store(directory):
    """Writes SHARDS shard files whose row r holds its global row id, repeated."""
    os.makedirs(directory, exist_ok=True)
    for shard in range(SHARDS):
        with open(os.path.join(directory, f"shard_{shard:03d}.bin"), "wb") as f:
            for row in range(ROWS_PER_SHARD):
                row_id = shard * ROWS_PER_SHARD + row
                f.write(row_id.to_bytes(8, "little") * (WIDTH // 8))


def main():
    print(f"_tarnwell interface version {_tarnwell.abi_version()}")
    make_sample_store("store")
    store = _tarnwell.Store("store", SHARDS, ROWS_PER_SHARD, WIDTH)
    print(f"opened a store of {SHARDS} shards: width {store.width} bytes, "
          f"{store.total_rows} rows")


if __name__ == "__main__":
    main()
