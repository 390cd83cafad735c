"""Every ```python block of README.md runs as written, each in a fresh interpreter, in one
working folder: the first block makes the sparse sample store of the full layout there,
which the blocks that name STORE read, and a small safetensors file stands for the
user's own. examples/array_to_store.py writes stores from a saved numpy array and from a
safetensors tensor, and every row of them reads back."""

import importlib.util
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import _tarnwell
from support import run_python

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
ARRAY_TO_STORE = ROOT / "examples" / "array_to_store.py"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.MULTILINE | re.DOTALL)
SAMPLE_SHARDS, SAMPLE_ROWS_PER_SHARD, SAMPLE_WIDTH = 128, 2_500_012, 2560


def write_safetensors(path, tensors):
    """A safetensors file of numpy arrays: 8 bytes of header length, the JSON header
    (dtype, shape and byte range of each tensor in the data after it), then the data."""
    names = {np.dtype(np.float32): "F32", np.dtype(np.float16): "F16", np.dtype(np.uint8): "U8"}
    header, offset = {}, 0
    for name, array in tensors.items():
        header[name] = {"dtype": names[array.dtype], "shape": list(array.shape),
                        "data_offsets": [offset, offset + array.nbytes]}
        offset += array.nbytes
    header_bytes = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(len(header_bytes).to_bytes(8, "little") + header_bytes)
        for array in tensors.values():
            f.write(np.ascontiguousarray(array).tobytes())


def run_block(code, cwd):
    result = run_python(code, cwd=cwd, timeout=300)
    assert result.returncode == 0, (
        f"the block failed (status {result.returncode}):\n{code}\n{result.stdout}{result.stderr}")


@pytest.fixture(scope="module")
def workdir():
    """The folder the blocks run in, removed with the sparse sample store after the last."""
    with tempfile.TemporaryDirectory(prefix="tarnwell-readme-") as directory:
        rng = np.random.default_rng(7)
        write_safetensors(os.path.join(directory, "model.safetensors"), {
            "norm.weight": rng.standard_normal(16, dtype=np.float32),
            "embed.weight": rng.standard_normal((300, 24), dtype=np.float32).astype(np.float16),
        })
        run_block(BLOCKS[0], directory)
        yield directory


def test_the_readme_has_its_blocks():
    assert len(BLOCKS) >= 7, f"found {len(BLOCKS)} python blocks in {README}"


def test_the_first_block_makes_a_sparse_store_of_the_full_layout(workdir):
    sample = pathlib.Path(workdir, "ple-sample")
    names = sorted(path.name for path in sample.iterdir())
    assert names == [f"shard_{shard:03}.bin" for shard in range(SAMPLE_SHARDS)]
    for path in sample.iterdir():
        status = path.stat()
        assert status.st_size == SAMPLE_ROWS_PER_SHARD * SAMPLE_WIDTH, path
        assert status.st_blocks * 512 < 1 << 20, f"{path} is not sparse"
    store = _tarnwell.Store(str(sample), SAMPLE_SHARDS, SAMPLE_ROWS_PER_SHARD, SAMPLE_WIDTH)
    store.verify()
    assert store.fetch([0, store.total_rows - 1]) == bytes(2 * SAMPLE_WIDTH)


@pytest.mark.parametrize("index", range(1, len(BLOCKS)),
                         ids=[f"block{index}" for index in range(1, len(BLOCKS))])
def test_readme_block_runs_as_written(index, workdir):
    code = BLOCKS[index]
    if re.search(r"^import torch$", code, re.MULTILINE) and importlib.util.find_spec("torch") is None:
        pytest.skip("torch is not installed for this interpreter, and the block uses it")
    run_block(code, workdir)


@pytest.mark.parametrize("rows, rows_per_shard", [(1000, 300), (900, 300), (5, 16)])
@pytest.mark.parametrize("source", ["npy", "safetensors"])
def test_array_to_store_writes_every_row_with_a_short_last_shard(tmp_path, source, rows,
                                                                  rows_per_shard):
    table = np.random.default_rng(rows).standard_normal((rows, 6), dtype=np.float32)
    if source == "npy":
        np.save(tmp_path / "table.npy", table)
        arguments = ["--npy", str(tmp_path / "table.npy")]
    else:
        write_safetensors(tmp_path / "model.safetensors",
                          {"bias": table[0], "embed.weight": table})
        arguments = ["--safetensors", str(tmp_path / "model.safetensors"),
                     "--tensor", "embed.weight"]
    out = tmp_path / "store"
    result = subprocess.run(
        [sys.executable, str(ARRAY_TO_STORE), str(out), "--rows-per-shard", str(rows_per_shard),
         *arguments], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr

    shards = -(-rows // rows_per_shard)
    assert f"shards={shards}, rows_per_shard={rows_per_shard}, width=24" in result.stdout
    sizes = [(out / f"shard_{shard:03}.bin").stat().st_size for shard in range(shards)]
    last_rows = rows - (shards - 1) * rows_per_shard
    assert sizes == [rows_per_shard * 24] * (shards - 1) + [last_rows * 24]
    assert len(list(out.iterdir())) == shards
    store = _tarnwell.Store(str(out), shards, rows_per_shard, 24)
    store.verify()
    order = np.random.default_rng(1).permutation(rows).astype(np.uint64)
    assert store.fetch(order) == table[order.astype(np.intp)].tobytes()
