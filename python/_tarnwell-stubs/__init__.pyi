# Types of the _tarnwell extension module, shipped as a stub-only package beside it so that
# type checkers find them in an installed wheel.
from collections.abc import Iterator, Sequence
from typing import Any, Protocol, SupportsIndex, final, type_check_only

from typing_extensions import Buffer, TypeAlias

# An array of integers that is not a Sequence in the type system's sense: numpy.ndarray,
# which the module reads straight from its buffer. (array.array, memoryview and bytes,
# read the same way, are sequences of int already. The buffer protocol itself cannot
# describe it: numpy's types give ndarray __buffer__ only from Python 3.12 on.)
@type_check_only
class _IntegerArray(Protocol):
    def __array__(self) -> Any: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[SupportsIndex]: ...

# Every integer parameter takes an int or any object with __index__ (numpy integer scalars
# among them); every integer-sequence parameter takes a sequence of those or an array.
_Integers: TypeAlias = Sequence[SupportsIndex] | _IntegerArray

# A numpy array as the type system sees it before Python 3.12, without __buffer__.
@type_check_only
class _Array(Protocol):
    def __array__(self) -> Any: ...

# The caller's memory that the *_into calls write into: any writable, C-contiguous buffer
# (bytearray, memoryview, mmap, array.array, ctypes arrays, numpy arrays of bool, integer,
# float, complex, bytes, str, void and structured dtypes). A read-only or strided one, one of
# Python objects, and a numpy array of datetime64, timedelta64 or StringDType items (numpy
# exports no buffer of them) are refused with TypeError when called, which no type here can
# tell.
_Out: TypeAlias = Buffer | _Array

@final
class Store:
    def __new__(
        cls,
        dir: str,
        shards: SupportsIndex,
        rows_per_shard: SupportsIndex,
        width: SupportsIndex,
        threads: SupportsIndex = ...,
    ) -> Store: ...
    def fetch(self, rowids: _Integers) -> bytes: ...
    def fetch_one(self, rowid: SupportsIndex) -> bytes: ...
    # Returns the number of bytes written: len(rowids) * width.
    def fetch_into(self, rowids: _Integers, out: _Out) -> int: ...
    def close(self) -> None:
        """Compatibility no-op for the ctypes API (resources are dropped with the object)."""
    def verify(self) -> None: ...
    # Pickled as the arguments it was opened with: unpickling opens the directory anew.
    def __reduce__(self) -> tuple[type[Store], tuple[str, int, int, int, int]]: ...
    @property
    def width(self) -> int: ...
    @property
    def total_rows(self) -> int: ...

@final
class View:
    def __new__(cls, path: str) -> View: ...
    def len(self) -> int: ...
    def slot_bytes(self) -> int: ...
    def close(self) -> None:
        """Compatibility no-op for the ctypes API (resources are dropped with the object)."""
    def read_record(self, index: SupportsIndex) -> bytes: ...
    def read_records(self, indices: _Integers) -> bytes: ...
    # Returns the number of bytes written: len(indices) * slot_bytes().
    def read_records_into(self, indices: _Integers, out: _Out) -> int: ...

def read_keys(path: str) -> list[int]: ...
def abi_version() -> int: ...
def rowids_for_seq(tokens: _Integers, ple_spec: SupportsIndex) -> list[list[int]]: ...
def rowids_for_seq_with_history(
    history: _Integers, tokens: _Integers, ple_spec: SupportsIndex
) -> list[list[int]]: ...
# `tokens`: one sequence, or a two-dimensional integer array of one sequence per row.
# Returns the number of row ids written (uint64 each): rows * (length - history) * 16.
def rowids_into(
    tokens: _Integers, ple_spec: SupportsIndex, out: _Out, history: SupportsIndex = ...
) -> int: ...
