"""View.read_records and read_keys against what a Python user would write instead.

Writes a view of about 300 MB of 2,560-byte records and a key list of 10 million keys to
a temporary directory (removed afterwards) and times, in one run and from the page cache:

  * View.read_records(indices) on a list of uniformly random record indices;
  * numpy: a memmap of the data file opened once outside the timing, gathered with
    fancy indexing (mm[idx]) into a fresh array, once with the indices already in an
    array and once starting from the list;
  * a plain os.pread loop over a descriptor opened once, joined into one bytes object;

for 4,096 and 65,536 indices, printing records per second and the ratios; then
read_keys(path) against [int(line) for line in open(path)], with the time to build the
same list of ints from an array (array.tolist) as the floor that both share.

Usage: python bench/views.py [--quick]   (--quick: smaller files)
"""

import argparse
import array
import os
import random
import shutil
import tempfile

import numpy as np

import _tarnwell
from timing import interleaved

SLOT_BYTES = 2560
VIEW_BYTES = 300 * 1000 * 1000
KEY_COUNT = 10_000_000


def make_view(directory, records):
    path = os.path.join(directory, "records.bin")
    generator = np.random.default_rng(SLOT_BYTES)
    with open(path, "wb") as f:
        for start in range(0, records, 8192):
            count = min(8192, records - start)
            f.write(generator.integers(0, 256, count * SLOT_BYTES, dtype=np.uint8).tobytes())
    return path


def bench_records(directory, view_bytes, sizes, repeats):
    records = view_bytes // SLOT_BYTES
    path = make_view(directory, records)
    view = _tarnwell.View(path)
    assert (view.len(), view.slot_bytes()) == (records, SLOT_BYTES)
    mm = np.memmap(path, dtype=np.uint8, mode="r").reshape(-1, SLOT_BYTES)
    fd = os.open(path, os.O_RDONLY)

    def pread_loop(indices):
        pread = os.pread
        return b"".join([pread(fd, SLOT_BYTES, i * SLOT_BYTES) for i in indices])

    print(f"\nread_records: a view of {records:,} records of {SLOT_BYTES} bytes "
          f"({records * SLOT_BYTES / 1e6:.0f} MB)")
    rng = random.Random(1)
    for n in sizes:
        indices = [rng.randrange(records) for _ in range(n)]
        index_array = np.array(indices, dtype=np.int64)
        # Warm every path (the memmap's page tables, the read pool) and check agreement.
        expected = pread_loop(indices)
        assert view.read_records(indices) == expected
        assert mm[index_array].tobytes() == expected
        del expected

        t_view, t_numpy, t_numpy_list, t_pread = interleaved(
            [lambda: view.read_records(indices),
             lambda: mm[index_array],
             lambda: mm[np.array(indices, dtype=np.int64)],
             lambda: pread_loop(indices)],
            repeats)
        print(f"  {n:>7,} records: View.read_records {n / t_view / 1e6:6.3f} M records/s "
              f"({t_view * 1e3:7.2f} ms, {n * SLOT_BYTES / t_view / 1e9:5.2f} GB/s)")
        for name, t in (("numpy gather (indices as array)", t_numpy),
                        ("numpy gather (indices as list) ", t_numpy_list),
                        ("os.pread loop                  ", t_pread)):
            print(f"  {'':>7}          {name} {n / t / 1e6:6.3f} M records/s "
                  f"({t * 1e3:7.2f} ms)  read_records is {t / t_view:5.2f}x")
    os.close(fd)
    del mm, view


def bench_keys(directory, count, repeats):
    path = os.path.join(directory, "keys.txt")
    keys = np.random.default_rng(2).integers(0, 2**32, count, dtype=np.uint64).tolist()
    with open(path, "w") as f:
        f.write("\n".join(map(str, keys)))
        f.write("\n")
    size = os.path.getsize(path)
    assert _tarnwell.read_keys(path) == keys
    with open(path) as f:
        assert [int(line) for line in f] == keys
    # Making the list of ints alone, from keys already in machine form: a floor for any
    # reader that returns a list, since both contenders pay it.
    key_array = array.array("Q", keys)
    del keys

    def python_loop():
        with open(path) as f:
            return [int(line) for line in f]

    t_native, t_python, t_list = interleaved(
        [lambda: _tarnwell.read_keys(path), python_loop, key_array.tolist], repeats)
    print(f"\nread_keys: {count:,} keys ({size / 1e6:.0f} MB of text)")
    print(f"  read_keys                           {count / t_native / 1e6:6.2f} M keys/s "
          f"({t_native * 1e3:7.1f} ms)")
    print(f"  [int(line) for line in open(path)]  {count / t_python / 1e6:6.2f} M keys/s "
          f"({t_python * 1e3:7.1f} ms)  read_keys is {t_python / t_native:5.2f}x")
    print(f"  floor: the list alone (array.tolist) {count / t_list / 1e6:5.2f} M keys/s "
          f"({t_list * 1e3:7.1f} ms)  the loop takes {t_python / t_list:5.2f}x this")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller files")
    args = parser.parse_args()
    print(f"View.read_records vs numpy memmap gather vs os.pread loop, read_keys vs a Python "
          f"loop; {os.cpu_count()} cores; median of several runs each")
    directory = tempfile.mkdtemp(prefix="tarnwell-bench-")
    try:
        bench_records(directory, VIEW_BYTES // 10 if args.quick else VIEW_BYTES,
                      [4096, 65_536], repeats=5 if args.quick else 9)
        bench_keys(directory, KEY_COUNT // 10 if args.quick else KEY_COUNT,
                   repeats=3 if args.quick else 5)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
