"""One request timed across its contenders, hot or cold, with every result checked.

Hot: each contender is called once, which warms what it keeps between calls (mappings,
page tables, the read pool) and brings the requested pages into the cache, and its bytes
are compared with the reference; then all are timed in interleaved rounds. Cold: every
timed call gets fresh objects, and the data files are evicted after those were opened;
every result is compared with the reference.
"""

import numpy as np

from page_cache import evict, resident_pages
from timing import interleaved_fresh, interleaved_samples

_CHUNK_BYTES = 64 << 20


def same_bytes(result, expected):
    """Whether `result` (bytes, or a numpy array of uint8) holds exactly `expected`,
    compared a slice at a time so that a result of gigabytes needs no second copy."""
    if not isinstance(result, np.ndarray):
        return result == expected
    flat = np.ascontiguousarray(result).reshape(-1)
    reference = np.frombuffer(expected, dtype=np.uint8)
    if flat.dtype != np.uint8 or flat.size != reference.size:
        return False
    return all(np.array_equal(flat[i:i + _CHUNK_BYTES], reference[i:i + _CHUNK_BYTES])
               for i in range(0, reference.size, _CHUNK_BYTES))


def _require_same(name, result, expected):
    if not same_bytes(result, expected):
        raise AssertionError(f"{name} returned other bytes than the reference")


def hot(contenders, expected, rounds, budget=None):
    """`contenders` maps names to calls; returns each one's wall times over `rounds` (fewer
    when the `budget` in seconds runs out first)."""
    for name, call in contenders.items():
        _require_same(name, call(), expected)
    samples = interleaved_samples(list(contenders.values()), rounds, budget)
    return dict(zip(contenders, samples))


# What a buffer holds before a checking call, so that a call that leaves rows unwritten
# fails the check instead of passing on what an earlier call left there.
POISON = 0xA5


def hot_into(contenders, expected, rounds, budget=None):
    """Like `hot`, for calls that write into a buffer of their own, reused from call to call:
    `contenders` maps names to `(call, out)`. Before timing, each `out` (a C-contiguous
    array) is filled with POISON, the call made once, and `out`'s bytes compared with
    `expected`; `out` None marks a contender that writes no buffer, whose result the caller
    checks itself. Returns each one's wall times over `rounds` (fewer once the `budget`
    runs out)."""
    for name, (call, out) in contenders.items():
        if out is None:
            call()
            continue
        written = out.reshape(-1).view(np.uint8)
        written.fill(POISON)
        call()
        _require_same(name, written, expected)
    samples = interleaved_samples([call for call, _ in contenders.values()], rounds, budget)
    return dict(zip(contenders, samples))


class Eviction:
    """Evicts the data files before a cold call, then checks that it worked: fails the run
    when more than a hundredth of their pages stayed cached (a mapping left alive), and
    remembers the most pages it ever found resident, for the report."""

    # Read-ahead that an earlier call started may still be in flight during an eviction,
    # and its pages land afterwards; evicting again once they have is enough.
    ATTEMPTS = 5

    def __init__(self, paths):
        self.paths = paths
        self.most_resident = 0
        self.pages = 0
        self.calls = 0

    def __call__(self):
        for _ in range(self.ATTEMPTS):
            evict(self.paths)
            resident, self.pages = resident_pages(self.paths)
            if resident == 0:
                break
        self.most_resident = max(self.most_resident, resident)
        self.calls += 1
        if resident > self.pages // 100:
            raise RuntimeError(f"eviction left {resident:,} of {self.pages:,} pages cached: "
                               f"the cold figures would not be cold")


def cold(openers, expected, rounds, eviction):
    """`openers` maps names to functions returning a fresh `(call, close)`; returns each
    contender's wall times over `rounds`, every call made right after `eviction()`."""
    names = list(openers)

    def check(i, result):
        _require_same(names[i], result, expected)

    samples = interleaved_fresh(list(openers.values()), rounds, eviction, check)
    return dict(zip(names, samples))
