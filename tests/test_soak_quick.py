"""A short run of the load and soak script (tests/soak.py) as part of the test suite."""

import json
import os
import subprocess
import sys

SOAK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "soak.py")


def test_quick_soak_checks_every_result_and_leaks_nothing():
    arguments = [sys.executable, SOAK, "--duration", "4", "--threads", "16", "--calls", "20000",
                 "--fork-rounds", "2"]
    if os.environ.get("TARNWELL_TEST_SANITIZER"):
        # Freed memory sits in the sanitizer's quarantine, and a child forked while other
        # threads are inside the sanitizer's allocator can inherit its locks held; the
        # children are exercised by the plain runs.
        arguments[arguments.index("--fork-rounds") + 1] = "0"
        arguments.append("--no-memory-check")
    result = subprocess.run(arguments, capture_output=True, text=True, timeout=600)
    # A soak that failed, or died, says so in its status; its summary, if it printed one,
    # and its errors are in the message.
    assert result.returncode == 0, \
        f"status {result.returncode}\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}"
    summary = json.loads(result.stdout)
    assert summary["mismatches"] == [], summary
    assert summary["child_failures"] == 0
    assert summary["fds_after"] == summary["fds_before"]
    # Every loading thread made checked calls of its own and finished: the single-threaded
    # flatness phase alone cannot meet this.
    assert len(summary["load_calls_per_thread"]) == 16
    assert all(calls is not None and calls > 0 for calls in summary["load_calls_per_thread"]), \
        summary["load_calls_per_thread"]
    assert summary["calls_checked"] > 20000 and summary["bytes_verified"] > 0
    assert summary["ok"], summary
