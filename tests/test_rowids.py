"""rowids_for_seq and rowids_for_seq_with_history: known answers, the pad-token boundary,
histories, argument conversion and errors, and the bounds of every row id."""

import gc
import random

import pytest

import _tarnwell

PAD = 248_044
MAX_TOKEN = 2**32 - 1
PLE_QWEN_V1 = 1
TABLE_SIZES = [
    20_000_003, 20_000_023, 20_000_033, 20_000_047, 20_000_059, 20_000_063, 20_000_069,
    20_000_077, 20_000_081, 20_000_093, 20_000_107, 20_000_147, 20_000_153, 20_000_159,
    20_000_161, 20_000_171,
]
OFFSETS = [sum(TABLE_SIZES[:t]) for t in range(16)]
RAW_ROWS = 320_001_446
MULTIPLIERS = (0x158EEB0ED789, 0x124A0230FF35, 0x752F6EB3BA7)
MASK = 2**64 - 1

ROWS_ONE_TWO = [
    [16_121_432, 28_938_500, 59_087_997, 73_487_090, 81_148_277, 104_500_129, 120_276_032,
     149_373_875, 176_283_436, 184_305_849, 216_528_839, 231_080_079, 257_961_536,
     266_068_568, 289_043_455, 305_959_965],
    [15_220_011, 32_170_723, 40_646_129, 76_511_807, 98_682_440, 106_072_663, 127_158_041,
     141_938_523, 170_367_010, 180_520_041, 210_849_650, 234_005_644, 252_857_364,
     272_068_622, 291_885_712, 311_569_748],
]
ROWS_NINE_AFTER_SEVEN = [
    5_471_414, 32_902_469, 56_618_078, 65_819_961, 82_278_798, 107_765_152, 125_994_638,
    156_967_341, 179_716_672, 187_881_262, 219_224_344, 222_418_510, 250_276_020, 278_493_068,
    281_311_927, 316_005_603,
]

rowids_for_seq = _tarnwell.rowids_for_seq
with_history = _tarnwell.rowids_for_seq_with_history


def hashes(current, back1, back2):
    order2 = (current * MULTIPLIERS[0] & MASK) ^ (back1 * MULTIPLIERS[1] & MASK)
    return order2, order2 ^ (back2 * MULTIPLIERS[2] & MASK)


def reference(history, tokens):
    """Straight from the definition, rescanning the tokens before each position."""
    w = list(history) + list(tokens)
    result = []
    for d in range(len(history), len(w)):
        back1 = w[d - 1] if d >= 1 and w[d - 1] != PAD else PAD
        back2 = w[d - 2] if d >= 2 and PAD not in (w[d - 1], w[d - 2]) else PAD
        order2, order3 = hashes(w[d], back1, back2)
        result.append(
            [OFFSETS[t] + (order2 if t < 8 else order3) % TABLE_SIZES[t] for t in range(16)])
    return result


def pad_heavy(rng, n):
    """Tokens of which about four in ten are pad tokens, runs of them included; the rest
    small, large or the largest."""
    choices = [PAD, PAD, PAD, PAD, PAD, 0, 1, MAX_TOKEN, MAX_TOKEN - 1]
    return [rng.choice(choices) if rng.random() < 0.7 else rng.randrange(300_000)
            for _ in range(n)]


def test_known_answer_for_one_two():
    assert hashes(1, PAD, PAD) == (0x4538A10DA1257B55, 0x5E80D728BB4F0EA1)
    assert hashes(2, 1, PAD) == (0x3957D42D5027, 0x1BB84F72CE4725D3)
    assert rowids_for_seq([1, 2], PLE_QWEN_V1) == ROWS_ONE_TWO
    assert reference([], [1, 2]) == ROWS_ONE_TWO


def test_known_answer_with_history():
    rows = with_history([7], [9, 10], PLE_QWEN_V1)
    assert rows[0] == ROWS_NINE_AFTER_SEVEN
    assert rows == rowids_for_seq([7, 9, 10], PLE_QWEN_V1)[1:]


def test_result_is_new_lists_of_ints():
    first = rowids_for_seq([1, 2], 1)
    assert type(first) is list and all(type(inner) is list for inner in first)
    assert all(type(value) is int for inner in first for value in inner)
    first[0][0] = -1
    first[1].append(0)
    assert rowids_for_seq([1, 2], 1) == ROWS_ONE_TWO


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: rowids_for_seq([], 1), []),
        (lambda: with_history([5, 6], [], 1), []),
        (lambda: with_history([], [], 1), []),
        (lambda: rowids_for_seq(tokens=[1, 2], ple_spec=1), ROWS_ONE_TWO),
        (lambda: rowids_for_seq([1, 2], ple_spec=1), ROWS_ONE_TWO),
        (lambda: rowids_for_seq((1, 2), 1), ROWS_ONE_TWO),
        (lambda: rowids_for_seq(range(1, 3), 1), ROWS_ONE_TWO),
        (lambda: rowids_for_seq([True, 2], True), ROWS_ONE_TWO),
        (lambda: with_history([], [1, 2], 1), ROWS_ONE_TWO),
        (lambda: with_history([PAD, PAD], [1, 2], 1), ROWS_ONE_TWO),
        (lambda: with_history([8, PAD], [1, 2], 1), ROWS_ONE_TWO),
        (lambda: with_history(ple_spec=1, tokens=[1, 2], history=(PAD,)), ROWS_ONE_TWO),
        (lambda: with_history([7], range(9, 10), 1), [ROWS_NINE_AFTER_SEVEN]),
    ],
)
def test_accepted_forms(call, expected):
    assert call() == expected


def test_context_never_crosses_a_pad_token():
    rows = rowids_for_seq([5, PAD, 5], 1)
    assert rows[2] == rows[0]
    assert rows[1] != rows[0]  # the pad token has row ids of its own
    assert rows == reference([], [5, PAD, 5])

    rows = rowids_for_seq([MAX_TOKEN, PAD, 7], 1)
    assert rows[2] == rowids_for_seq([7], 1)[0]
    assert rows == reference([], [MAX_TOKEN, PAD, 7])


def test_largest_token_wraps_its_products():
    assert MAX_TOKEN * MULTIPLIERS[0] > MASK
    assert rowids_for_seq([MAX_TOKEN, MAX_TOKEN], 1) == reference([], [MAX_TOKEN, MAX_TOKEN])


def test_only_the_last_two_history_tokens_count():
    tokens = [1, 2, 3]
    assert with_history([1, 2, 9], tokens, 1) == with_history([7, 2, 9], tokens, 1)
    assert with_history([1, 2, 9], tokens, 1) != with_history([1, 3, 9], tokens, 1)
    # Second-to-last a pad: the first token sees the last element, then nothing.
    assert with_history([8, PAD, 6], tokens, 1) == rowids_for_seq([6, 1, 2, 3], 1)[1:]
    continued = with_history([5, 6], tokens, 1)
    fresh = rowids_for_seq(tokens, 1)
    assert continued[0] != fresh[0] and continued[1] != fresh[1]
    assert continued[2] == fresh[2]


def test_history_equals_suffix_of_the_whole_sequence():
    rng = random.Random(20240601)
    for _ in range(300):
        history = pad_heavy(rng, rng.randrange(6))
        tokens = pad_heavy(rng, rng.randrange(30))
        continued = with_history(history, tokens, 1)
        whole = rowids_for_seq(history + tokens, 1)
        assert continued == whole[len(history):]
        assert continued == reference(history, tokens)


def test_long_sequence_equals_the_reference():
    # Long enough to span many of the binding's blocks and the vector path's groups.
    rng = random.Random(5)
    history = pad_heavy(rng, 3)
    tokens = pad_heavy(rng, 5_003)
    assert with_history(history, tokens, 1) == reference(history, tokens)


def test_every_row_id_lies_inside_its_table():
    rng = random.Random(3)
    tokens = [rng.randrange(2**32) for _ in range(20_000)] + pad_heavy(rng, 20_000)
    for inner in rowids_for_seq(tokens, 1):
        for t, row in enumerate(inner):
            assert OFFSETS[t] <= row < OFFSETS[t] + TABLE_SIZES[t]
    assert OFFSETS[15] + TABLE_SIZES[15] == RAW_ROWS  # so no row id reaches the padding


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_index_objects_are_accepted():
    assert rowids_for_seq([Index(1), Index(2)], Index(1)) == ROWS_ONE_TWO


@pytest.mark.parametrize(
    "call, error, message",
    [
        # ple_spec chooses the table layout; only PLE_QWEN_V1 = 1 exists.
        (lambda: rowids_for_seq([1], 0), NotImplementedError, "only PLE_QWEN_V1=1 is implemented"),
        (lambda: rowids_for_seq([1], 2), NotImplementedError, "only PLE_QWEN_V1=1 is implemented"),
        (lambda: with_history([], [], 2), NotImplementedError, "only PLE_QWEN_V1=1 is implemented"),
        (lambda: rowids_for_seq([1], 2**32), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: rowids_for_seq([1], -1), OverflowError, None),
        (lambda: rowids_for_seq([1], 1.0), TypeError, "argument 'ple_spec': "),
        (lambda: rowids_for_seq([1], None), TypeError, "argument 'ple_spec': "),
        (lambda: rowids_for_seq([1], "1"), TypeError, "argument 'ple_spec': "),
        # Sequence elements are unsigned 32-bit.
        (lambda: rowids_for_seq([2**32], 1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: rowids_for_seq([-1], 1), OverflowError, None),
        (lambda: with_history([2**32], [1], 1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: rowids_for_seq([1.0], 1), TypeError, "argument 'tokens': "),
        (lambda: rowids_for_seq([1, None], 1), TypeError, "argument 'tokens': "),
        (lambda: with_history([None], [1], 1), TypeError, "argument 'history': "),
        # Not a sequence of integers at all.
        (lambda: rowids_for_seq("12", 1), TypeError, "argument 'tokens': "),
        (lambda: with_history("12", [1], 1), TypeError, "argument 'history': "),
        (lambda: rowids_for_seq(5, 1), TypeError,
         "argument 'tokens': 'int' object cannot be converted to 'Sequence'"),
        (lambda: rowids_for_seq((t for t in [1]), 1), TypeError,
         "argument 'tokens': 'generator' object cannot be converted to 'Sequence'"),
        (lambda: rowids_for_seq({1, 2}, 1), TypeError,
         "argument 'tokens': 'set' object cannot be converted to 'Sequence'"),
        # Sequences are converted before ple_spec, history before tokens.
        (lambda: rowids_for_seq("12", 2), TypeError, "argument 'tokens': "),
        (lambda: rowids_for_seq([2**32], 2), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: rowids_for_seq([None], 2**32), TypeError, "argument 'tokens': "),
        (lambda: with_history([None], "12", 2), TypeError, "argument 'history': "),
        (lambda: with_history([1], [None], 2), TypeError, "argument 'tokens': "),
        # Argument binding.
        (lambda: rowids_for_seq([1]), TypeError,
         "rowids_for_seq() missing 1 required positional argument: 'ple_spec'"),
        (lambda: rowids_for_seq(), TypeError,
         "rowids_for_seq() missing 2 required positional arguments: 'tokens' and 'ple_spec'"),
        (lambda: with_history(), TypeError,
         "rowids_for_seq_with_history() missing 3 required positional arguments: "
         "'history', 'tokens', and 'ple_spec'"),
        (lambda: rowids_for_seq([1], 1, 1), TypeError,
         "rowids_for_seq() takes 2 positional arguments but 3 were given"),
        (lambda: rowids_for_seq([1], 1, token=[1]), TypeError,
         "rowids_for_seq() got an unexpected keyword argument 'token'"),
        (lambda: rowids_for_seq([1], tokens=[1]), TypeError,
         "rowids_for_seq() got multiple values for argument 'tokens'"),
    ],
)
def test_conversions_and_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value).startswith(message)
    if error is TypeError and message.startswith("argument '"):
        assert caught.value.__cause__ is not None  # the original error, without the prefix


def test_signatures_and_docstrings():
    assert rowids_for_seq.__text_signature__ == "(tokens, ple_spec)"
    assert with_history.__text_signature__ == "(history, tokens, ple_spec)"
    assert _tarnwell.rowids_into.__text_signature__ == "(tokens, ple_spec, out, history=0)"
    assert rowids_for_seq.__doc__ is None and with_history.__doc__ is None
    assert _tarnwell.rowids_into.__doc__ is None


def test_module_attributes_end_with_the_row_id_functions():
    public = [name for name in vars(_tarnwell) if not name.startswith("_")]
    assert public[-4:] == ["abi_version", "rowids_for_seq", "rowids_for_seq_with_history",
                           "rowids_into"]
    assert _tarnwell.rowids_into.__text_signature__ == "(tokens, ple_spec, out, history=0)"


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_state_is_restored(enabled):
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        assert len(rowids_for_seq(list(range(3_000)), 1)) == 3_000
        assert gc.isenabled() is enabled
        with pytest.raises(NotImplementedError):
            rowids_for_seq([1], 2)
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_row_ids_address_the_store_grid(tmp_path):
    """The row ids of a sequence fetch rows of a 128 x 2,500,012 store as they are."""
    shards, rows_per_shard, width = 128, 2_500_012, 8
    for shard in range(shards):  # sparse files: no disk cost
        with open(tmp_path / f"shard_{shard:03d}.bin", "wb") as f:
            f.truncate(rows_per_shard * width)
    flat = [row for inner in rowids_for_seq([1, 2, PAD, 3], 1) for row in inner]
    for row in flat:
        shard, index = divmod(row, rows_per_shard)
        with open(tmp_path / f"shard_{shard:03d}.bin", "r+b") as f:
            f.seek(index * width)
            f.write(row.to_bytes(width, "little"))
    store = _tarnwell.Store(str(tmp_path), shards, rows_per_shard, width)
    assert store.total_rows == 320_001_536
    fetched = store.fetch(flat)
    assert [int.from_bytes(fetched[i * width:(i + 1) * width], "little")
            for i in range(len(flat))] == flat
