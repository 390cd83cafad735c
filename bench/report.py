"""What the fetch and view benchmarks print: durations, the machine and build measured,
and the closing tables (Markdown, so that they paste into a report as they are)."""

import os
import platform
import sys

import numpy as np

import _tarnwell


def duration(seconds):
    """A wall time with three significant digits and its unit."""
    if seconds is None:
        return "—"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            break
    value = seconds / scale
    return f"{value:.0f} {unit}" if value >= 1000 else f"{value:.3g} {unit}"


def ratio(peer, module):
    """How many times the module's time the peer's time is: above 1, the module is faster."""
    if peer is None or module is None:
        return "—"
    return f"{peer / module:.2f}x"


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


def _read_ahead_kb(directory):
    """The read-ahead of the block device holding `directory`, which decides how much a
    page fault on a cold memory mapping reads around the page."""
    device = os.stat(directory).st_dev
    base = f"/sys/dev/block/{os.major(device)}:{os.minor(device)}"
    for queue in (f"{base}/queue", f"{base}/../queue"):
        if os.path.exists(queue):
            return _read(f"{queue}/read_ahead_kb")
    return "?"


def environment(data_directory):
    """Lines naming the build, interpreter and machine measured."""
    huge_pages = _read("/sys/kernel/mm/transparent_hugepage/enabled")
    return [
        f"_tarnwell: {_tarnwell.__file__}",
        f"Python {platform.python_version()}, numpy {np.__version__}, {os.cpu_count()} cores, "
        f"Linux {platform.release()}; transparent huge pages: {huge_pages}",
        f"data: {data_directory} (device read-ahead {_read_ahead_kb(data_directory)} KiB)",
        f"command: {' '.join([os.path.basename(sys.argv[0])] + sys.argv[1:])}",
    ]


def table(header, rows):
    """A Markdown table with columns padded to their widest cell."""
    cells = [list(map(str, header))] + [list(map(str, row)) for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]

    def line(row):
        return "| " + " | ".join(cell.ljust(w) for cell, w in zip(row, widths)) + " |"

    return "\n".join([line(cells[0]), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
                     + [line(row) for row in cells[1:]])


class Summary:
    """The request-by-request results: module time, peer times, and the ratios; where the
    module was also given numpy's array of ids, that time and numpy's ratio to it (the
    first peer is numpy given the same array)."""

    def __init__(self, module, peers, module_array):
        self.module = module
        self.peers = peers
        self.module_array = module_array
        self.rows = []

    def add(self, request, width, cache, module_time, peer_times, array_time=None):
        """`peer_times` maps peer names to seconds (a peer missing or None was not run)."""
        self.rows.append((request, width, cache, module_time,
                          [peer_times.get(peer) for peer in self.peers], array_time))

    def __str__(self):
        header = (["request", "width", "cache", self.module] + list(self.peers)
                  + [f"{peer} / {self.module}" for peer in self.peers]
                  + [self.module_array, f"{self.peers[0]} / {self.module_array}"])
        rows = [[request, width, cache, duration(module_time)]
                + [duration(t) for t in peer_times]
                + [ratio(t, module_time) for t in peer_times]
                + [duration(array_time), ratio(peer_times[0], array_time)]
                for request, width, cache, module_time, peer_times, array_time in self.rows]
        return table(header, rows)


def summary_heading(module, single):
    return (f"\n## Summary (median per request; a ratio above 1 means {module} is faster; "
            f"'1 ({single})' is one {single} against one os.pread)\n")


def tails(rows):
    """The p50/p99 table of (request, width, contender, p50, p99, samples) rows."""
    return "\n## Tails, hot\n\n" + table(
        ["request", "width", "contender", "p50", "p99", "samples"],
        [(request, width, name, duration(p50), duration(p99), count)
         for request, width, name, p50, p99, count in rows])
