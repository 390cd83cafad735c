"""Timing shared by the benchmarks: every contender measured in the same rounds."""

import statistics
import time


def interleaved(functions, repeats):
    """Median wall time of each function over `repeats` rounds; each round calls every
    function once, so load from elsewhere on the machine falls on all of them alike."""
    times = [[] for _ in functions]
    for _ in range(repeats):
        for i, function in enumerate(functions):
            start = time.perf_counter()
            result = function()
            times[i].append(time.perf_counter() - start)
            del result
    return [statistics.median(t) for t in times]
