"""The page cache of the benchmark's data files: evicting them (whole, or only the pages
that given byte ranges lie in), counting their resident pages, loading them, and showing
that eviction works on this machine.

Residency is counted with mincore(2) over a fresh read-only mapping of each file: mapping
faults nothing in, so the count is what the cache held. Meant for the benchmark's main
thread between timed calls.
"""

import ctypes
import ctypes.util
import mmap
import os
import random
import statistics
import time
from dataclasses import dataclass

import numpy as np

PAGE_BYTES = mmap.PAGESIZE

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                       ctypes.c_int, ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
_MAP_FAILED = ctypes.c_void_p(-1).value


def evict(paths):
    """Drops the cached pages of every file in `paths`. Only clean pages go (the data files
    are written with fsync), and a page that a live mapping has faulted in stays: callers
    release their mappings before evicting."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def page_span(offset, length):
    """(start, length) of the whole pages holding bytes offset .. offset + length - 1."""
    start = offset // PAGE_BYTES * PAGE_BYTES
    end = -(-(offset + length) // PAGE_BYTES) * PAGE_BYTES
    return start, end - start


def evict_ranges(ranges):
    """Drops the cached pages that hold the bytes of `ranges`, (path, offset, length) each.
    posix_fadvise(DONTNEED) keeps a page that its range covers only in part, so each range
    is widened to whole pages first; otherwise a row that does not start and end on page
    boundaries would keep its pages cached. The same caveat as evict() on mappings holds."""
    for path, spans in _by_path(ranges).items():
        fd = os.open(path, os.O_RDONLY)
        try:
            for offset, length in spans:
                start, size = page_span(offset, length)
                os.posix_fadvise(fd, start, size, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def resident_in_ranges(ranges):
    """(resident, total): the pages holding the bytes of `ranges` ((path, offset, length)
    each) that the page cache holds, a page counted once per range that lies in it. Maps only
    those pages, so a check after every small cold call costs little next to one over whole
    files."""
    resident = total = 0
    for path, spans in _by_path(ranges).items():
        fd = os.open(path, os.O_RDONLY)
        try:
            for offset, length in spans:
                start, size = page_span(offset, length)
                held, pages = _resident_in(fd, size, start)
                resident += held
                total += pages
        finally:
            os.close(fd)
    return resident, total


def _by_path(ranges):
    spans = {}
    for path, offset, length in ranges:
        spans.setdefault(path, []).append((offset, length))
    return spans


def _resident_in(fd, size, offset=0):
    """(resident, total) pages of the `size` bytes at `offset` (a page boundary) of `fd`."""
    pages = (size + PAGE_BYTES - 1) // PAGE_BYTES
    address = _libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, offset)
    if address is None or address == _MAP_FAILED:
        error = ctypes.get_errno()
        raise OSError(error, f"mmap: {os.strerror(error)}")
    try:
        vector = np.zeros(pages, dtype=np.uint8)
        if _libc.mincore(address, size, vector.ctypes.data) != 0:
            error = ctypes.get_errno()
            raise OSError(error, f"mincore: {os.strerror(error)}")
        return int(np.count_nonzero(vector & 1)), pages
    finally:
        _libc.munmap(address, size)


def resident_pages(paths):
    """(resident, total): the pages of the files in `paths` that the page cache holds."""
    resident = total = 0
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            size = os.fstat(fd).st_size
            if size:
                held, pages = _resident_in(fd, size)
                resident += held
                total += pages
        finally:
            os.close(fd)
    return resident, total


def load(paths):
    """Reads every file in `paths` that is not wholly cached, so that all are."""
    buffer = bytearray(8 << 20)
    for path in paths:
        held, pages = resident_pages([path])
        if held < pages:
            with open(path, "rb", buffering=0) as f:
                while f.readinto(buffer):
                    pass


@dataclass
class EvictionCheck:
    pages: int               # pages of all the files
    resident_loaded: int     # resident after load()
    resident_evicted: int    # resident right after evict()
    cached_read: float       # median seconds of one page-sized pread, cached
    evicted_read: float      # the same right after evict(), at pages not read before

    def __str__(self):
        return (f"eviction check: {self.resident_loaded:,} of {self.pages:,} pages resident "
                f"after loading, {self.resident_evicted:,} after posix_fadvise(DONTNEED); "
                f"one {PAGE_BYTES} B pread at a random page: {self.cached_read * 1e6:.1f} us "
                f"cached, {self.evicted_read * 1e6:.1f} us evicted (medians)")


def check_eviction(paths, reads=200):
    """Loads the files, evicts them, and measures both the residency and single reads
    before and after, so a run shows that its cold figures are cold."""
    load(paths)
    resident_loaded, pages = resident_pages(paths)
    sizes = [os.path.getsize(path) for path in paths]
    rng = random.Random(12345)
    spots = [(i, rng.randrange(sizes[i] // PAGE_BYTES) * PAGE_BYTES)
             for i in (rng.randrange(len(paths)) for _ in range(2 * reads))]
    fds = [os.open(path, os.O_RDONLY) for path in paths]
    try:
        def median_read(chosen):
            times = []
            for i, offset in chosen:
                start = time.perf_counter()
                os.pread(fds[i], PAGE_BYTES, offset)
                times.append(time.perf_counter() - start)
            return statistics.median(times)

        cached_read = median_read(spots[:reads])
        evict(paths)
        resident_evicted, _ = resident_pages(paths)
        evicted_read = median_read(spots[reads:])
    finally:
        for fd in fds:
            os.close(fd)
    return EvictionCheck(pages, resident_loaded, resident_evicted, cached_read, evicted_read)
