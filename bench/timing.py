"""Timing shared by the benchmarks: every contender measured in the same rounds.

Each round calls every contender once, so load from elsewhere on the machine falls on all
of them alike; compare contenders only within one run. The order rotates from round to
round: in a fixed order a contender would always follow the same other one and find the
rows that one just read still in the processor's caches.
"""

import math
import statistics
import time


def _rotated(count, round_number):
    """0 .. count-1, starting at round_number modulo count."""
    first = round_number % count
    return list(range(first, count)) + list(range(first))


def interleaved_samples(functions, repeats, budget=None):
    """Every wall time of each function over `repeats` rounds, one list per function; with
    a `budget` in seconds, no round starts once it is spent, so a contender that turns out
    slow yields fewer samples instead of an endless run (every list has the same length)."""
    times = [[] for _ in functions]
    deadline = None if budget is None else time.perf_counter() + budget
    for round_number in range(repeats):
        if deadline is not None and time.perf_counter() > deadline:
            break
        for i in _rotated(len(functions), round_number):
            function = functions[i]
            start = time.perf_counter()
            result = function()
            times[i].append(time.perf_counter() - start)
            # Freed outside the timing: a large result's release is not part of the call.
            del result
    return times


def interleaved(functions, repeats):
    """Median wall time of each function over `repeats` rounds."""
    return [statistics.median(t) for t in interleaved_samples(functions, repeats)]


def interleaved_fresh(openers, repeats, between, check):
    """Every wall time of each contender over `repeats` rounds, where each timed call must
    start from state that no earlier call left behind (new handles, new mappings).

    Per call, untimed: `openers[i]()` builds the contender and returns `(call, close)`;
    then `between()` runs (it evicts the page cache, after the opening, so that nothing
    the opening did stays cached); after the timed `call()`, `close()` releases what the
    opener built and `check(i, result)` verifies the result.
    """
    times = [[] for _ in openers]
    for round_number in range(repeats):
        for i in _rotated(len(openers), round_number):
            call, close = openers[i]()
            try:
                between()
                start = time.perf_counter()
                result = call()
                times[i].append(time.perf_counter() - start)
            finally:
                close()
                del call, close
            check(i, result)
            del result
    return times


def percentile(samples, fraction):
    """The nearest-rank percentile of `samples` (`fraction` 0.5 for the median, 0.99 for
    the 99th percentile): a time that was actually measured, never an interpolation."""
    ordered = sorted(samples)
    rank = max(1, math.ceil(len(ordered) * fraction))
    return ordered[rank - 1]
