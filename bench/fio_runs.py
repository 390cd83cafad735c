"""fio on the benchmark's data files: what the disk does with the very files the module
reads, when nothing but fio stands between the reads and the device.

A job reads at random offsets of all the given files as one fio job (`--filename` joins
them; each read picks its file at random), read-only, time-based after a short ramp, with
its threads reported as one group. fio runs in the files' folder and is given their bare
names: it refuses a --filename as long as 128 full paths. The files are evicted from the page cache before every
job, so that a buffered job starts as cold as the module's calls do. A job that cannot run
(fio missing, an engine the kernel refuses, output that is not fio's JSON) yields the
reason instead of a figure: the caller prints it and goes on.
"""

import json
import os
import shutil
import subprocess
from dataclasses import dataclass

import page_cache

FIO = "fio"
# Every job starts from the same offsets, so that two runs read alike.
SEED = 20_240_601
# Time beyond the job's own after which a hung fio is given up on.
GRACE_SECONDS = 60


@dataclass(frozen=True)
class Job:
    label: str
    block_bytes: int   # each read, and the alignment of its offset
    engine: str        # fio's ioengine
    depth: int         # in-flight reads per thread (iodepth)
    threads: int       # numjobs, run as threads of one fio process
    direct: bool       # O_DIRECT: the page cache is bypassed

    def options(self):
        return [f"--bs={self.block_bytes}", f"--blockalign={self.block_bytes}",
                f"--ioengine={self.engine}", f"--iodepth={self.depth}",
                f"--numjobs={self.threads}", f"--direct={int(self.direct)}"]


@dataclass
class Outcome:
    job: Job
    reads_per_second: float = None   # IOPS of the whole group
    p50: float = None                # completion latency of one read, seconds
    p99: float = None
    failure: str = None              # why there is no figure


def version():
    """fio's version text, or None when no fio is on the PATH."""
    if shutil.which(FIO) is None:
        return None
    try:
        completed = subprocess.run([FIO, "--version"], capture_output=True, text=True,
                                   timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    return completed.stdout.strip() or None


def filename_option(names):
    """fio's --filename for several files: joined by ':', which fio reads as a separator,
    so a ':' inside a name is escaped."""
    return "--filename=" + ":".join(name.replace(":", "\\:") for name in names)


def folder_and_names(paths):
    """The one folder holding every file of `paths`, and their names in it."""
    folders = {os.path.dirname(os.path.abspath(path)) for path in paths}
    if len(folders) != 1:
        raise ValueError(f"fio jobs read files of one folder, not of {len(folders)}")
    return folders.pop(), [os.path.basename(path) for path in paths]


def command(job, names, seconds, ramp_seconds):
    return ([FIO, "--output-format=json", "--readonly", "--name=cold", "--rw=randread",
             "--file_service_type=random", f"--randseed={SEED}", "--thread",
             "--group_reporting", "--time_based", f"--runtime={seconds}",
             f"--ramp_time={ramp_seconds}", filename_option(names)]
            + job.options())


# fio's messages can quote a whole option value; a failure line keeps this much of one.
MESSAGE_CHARS = 160


def _last_line(text):
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    line = lines[-1] if lines else "no message"
    return line if len(line) <= MESSAGE_CHARS else line[:MESSAGE_CHARS] + " ..."


def _parse(job, stdout):
    """The outcome from fio's JSON, which may follow lines of warnings on stdout."""
    start = stdout.find("{")
    if start < 0:
        return Outcome(job, failure=f"no JSON from fio: {_last_line(stdout)}")
    try:
        group = json.loads(stdout[start:])["jobs"][0]
        if group.get("error"):
            error = int(group["error"])
            return Outcome(job, failure=f"fio's job failed: {os.strerror(error)} "
                                        f"(error {error})")
        read = group["read"]
        percentiles = read["clat_ns"].get("percentile", {})
        p50, p99 = percentiles.get("50.000000"), percentiles.get("99.000000")
        return Outcome(job, reads_per_second=float(read["iops"]),
                       p50=None if p50 is None else p50 / 1e9,
                       p99=None if p99 is None else p99 / 1e9)
    except (ValueError, KeyError, IndexError, TypeError) as error:
        return Outcome(job, failure=f"unreadable fio output ({error!r})")


def run(job, paths, seconds, ramp_seconds=1):
    """Evicts `paths`, then runs `job` over them for `seconds` after `ramp_seconds`."""
    folder, names = folder_and_names(paths)
    page_cache.evict(paths)
    try:
        completed = subprocess.run(command(job, names, seconds, ramp_seconds), cwd=folder,
                                   capture_output=True, text=True,
                                   timeout=seconds + ramp_seconds + GRACE_SECONDS)
    except FileNotFoundError:
        return Outcome(job, failure="fio is not installed")
    except subprocess.TimeoutExpired:
        return Outcome(job, failure=f"fio did not finish within "
                                    f"{seconds + ramp_seconds + GRACE_SECONDS} s")
    if completed.returncode != 0:
        return Outcome(job, failure=f"fio exited with status {completed.returncode}: "
                                    f"{_last_line(completed.stderr or completed.stdout)}")
    return _parse(job, completed.stdout)
