"""A short tour of _tarnwell on a sample store made in the current folder."""

import array
import os

import _tarnwell

SHARDS, ROWS_PER_SHARD, WIDTH = 4, 1000, 64
# The row space that rowids_for_seq addresses: a store of 128 shards of 2,500,012 rows.
GRID_SHARDS, GRID_ROWS_PER_SHARD, PLE_QWEN_V1, PAD_TOKEN = 128, 2_500_012, 1, 248_044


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

    # Rows come back in request order, from any shard, repeats included.
    row_ids = [3999, 0, 1500, 1500, 2048]
    rows = store.fetch(row_ids)
    for k, row_id in enumerate(row_ids):
        row = rows[k * WIDTH:(k + 1) * WIDTH]
        assert row == row_id.to_bytes(8, "little") * (WIDTH // 8), row_id
    assert store.fetch_one(1234) == (1234).to_bytes(8, "little") * (WIDTH // 8)
    print(f"fetched rows {row_ids} ({len(rows)} bytes) and row 1234: contents check out")
    show_row_ids()
    show_views()


def make_grid_store(directory, row_ids):
    """The 128 x 2,500,012 grid as sparse shard files (sized, not written: no disk cost),
    with each of `row_ids` holding its own row id, repeated."""
    os.makedirs(directory, exist_ok=True)
    for shard in range(GRID_SHARDS):
        with open(os.path.join(directory, f"shard_{shard:03d}.bin"), "wb") as f:
            f.truncate(GRID_ROWS_PER_SHARD * WIDTH)
    for row_id in row_ids:
        shard, row = divmod(row_id, GRID_ROWS_PER_SHARD)
        with open(os.path.join(directory, f"shard_{shard:03d}.bin"), "r+b") as f:
            f.seek(row * WIDTH)
            f.write(row_id.to_bytes(8, "little") * (WIDTH // 8))


def show_row_ids():
    # 16 row ids per token; context never reaches across the pad token, so the token
    # after it gets the same row ids as the same token at the start.
    tokens = [9707, 11, 1879, PAD_TOKEN, 9707]
    row_ids = _tarnwell.rowids_for_seq(tokens, PLE_QWEN_V1)
    assert row_ids[4] == row_ids[0]
    print(f"tokens {tokens} -> {len(row_ids)} lists of {len(row_ids[0])} row ids; "
          f"the first: {row_ids[0][:4]} ...")
    # A continuation hashes its first tokens with the history as context.
    continued = _tarnwell.rowids_for_seq_with_history(tokens, [42, 7], PLE_QWEN_V1)
    assert continued == _tarnwell.rowids_for_seq(tokens + [42, 7], PLE_QWEN_V1)[-2:]

    flat = [row_id for per_token in row_ids for row_id in per_token]
    make_grid_store("grid", flat)
    grid = _tarnwell.Store("grid", GRID_SHARDS, GRID_ROWS_PER_SHARD, WIDTH)
    rows = grid.fetch(flat)
    for k, row_id in enumerate(flat):
        assert rows[k * WIDTH:(k + 1) * WIDTH] == row_id.to_bytes(8, "little") * (WIDTH // 8)
    print(f"fetched their {len(flat)} rows from a store of {grid.total_rows:,} rows "
          f"(sparse shard files): contents check out")

    # A decoding step into buffers made once and reused: two sequences, each its last two
    # tokens and a new one, as one two-dimensional array; the first two are context only.
    step = memoryview(array.array("I", [1879, PAD_TOKEN, 9707, 11, 1879, PAD_TOKEN]))
    step = step.cast("B").cast("I", (2, 3))
    step_ids = array.array("Q", bytes(2 * 16 * 8))
    step_rows = bytearray(2 * 16 * WIDTH)
    assert _tarnwell.rowids_into(step, PLE_QWEN_V1, step_ids, history=2) == 32
    assert list(step_ids) == row_ids[0] + row_ids[3]  # the same tokens in the same context
    assert grid.fetch_into(step_ids, step_rows) == len(step_rows)
    assert bytes(step_rows) == b"".join(
        row_id.to_bytes(8, "little") * (WIDTH // 8) for row_id in step_ids)
    print(f"a decoding step of 2 sequences: rowids_into and fetch_into filled "
          f"{len(step_ids)} row ids and {len(step_rows)} bytes of reused buffers")


def show_views():
    # A view is one flat file of fixed-size records; the manifest beside it, sharing its
    # stem, gives the record size and may declare fewer records than the file holds.
    slot_bytes = 32
    with open("records.bin", "wb") as f:
        for index in range(10):
            f.write(index.to_bytes(4, "little") * (slot_bytes // 4))
    with open("records.manifest.json", "w") as f:
        f.write('{"slot_bytes": 32, "grans": 8}')
    view = _tarnwell.View("records.bin")
    records = view.read_records([7, 0, 7])
    assert records == b"".join(i.to_bytes(4, "little") * 8 for i in (7, 0, 7))
    assert view.read_record(3) == (3).to_bytes(4, "little") * 8
    print(f"opened a view of {view.len()} records of {view.slot_bytes()} bytes; "
          f"records [7, 0, 7] and 3 check out")
    try:
        view.read_record(8)
    except OSError as error:
        print(f"record 8 is past the declared count: {error}")

    # A key list: one unsigned integer per line; blank lines and spaces around are fine.
    with open("keys.txt", "w") as f:
        f.write("3\n 1 \n\n+0042\r\n18446744073709551615\n")
    print(f"read_keys: {_tarnwell.read_keys('keys.txt')}")
    with open("keys.txt", "a") as f:
        f.write("-5\n")
    try:
        _tarnwell.read_keys("keys.txt")
    except OSError as error:
        print(f"a bad line fails the whole file: {error}")


if __name__ == "__main__":
    main()
