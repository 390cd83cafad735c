"""A FUSE file system that mirrors a directory read-only and fails every read that touches
a chosen byte range of a chosen file with EIO, as a disk with unreadable sectors would.
The kernel then reports those reads as it reports a disk's: EIO to read(2) and pread(2),
SIGBUS to a process touching such a page through a shared mapping. Pages outside the
ranges read normally, through the page cache, so mappings of these files work.

A range may instead name a signal: a read touching it is interrupted by that signal, as a
network file system's read is when a signal comes while it waits. The signal is sent to
the process that reads, and then the read is answered with EINTR, so the signal is always
pending (or handled) by the time the reader sees EINTR.

Run by tests/test_io_errors.py as its own process (a process that reads a mount it serves
itself can deadlock):

    python failing_fs.py BACKING_DIR MOUNTPOINT BAD_RANGES_JSON FAILED_READS_LOG \
        [DELAY_MS [direct]]

BAD_RANGES_JSON maps a file's path relative to the mount root to [[start, end], ...] byte
ranges; a range [start, end, "SIGUSR1"] interrupts its reads with that signal instead.
Each failed read is appended to FAILED_READS_LOG as "path offset size", so a test can
tell that an error came from here. With DELAY_MS, every read is answered that many
milliseconds late, as by a slow network file system. With "direct", every read of a file
comes here (no page cache), and the files cannot be mapped. "ready" is printed once the
kernel has the mount.
Ends, unmounting, on SIGTERM or SIGINT. Exits with MOUNT_REFUSED when the kernel refuses
the mount. Single-threaded: requests are answered in order.
"""

import errno
import json
import os
import signal
import stat
import sys
import time

import mfusepy

from support import set_and_unblock_signals

# The exit status when the mount itself fails (libfuse's fuse_main returns 4 for that).
MOUNT_REFUSED = 3


class FailingMirror(mfusepy.Operations):
    use_ns = True  # times are passed as integer nanoseconds

    def __init__(self, backing, bad_ranges, failed_reads_log, delay_ms=0):
        self.backing = backing
        self.delay_seconds = delay_ms / 1000
        self.bad_ranges = bad_ranges
        self.failed_reads_log = failed_reads_log
        self.mounted = False

    def real_path(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def init(self, path):
        self.mounted = True
        print("ready", flush=True)

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self.real_path(path))
        except OSError as error:
            raise mfusepy.FuseOSError(error.errno) from None
        # Read-only: no write bits, whatever the backing file has.
        mode = st.st_mode & ~(stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH)
        return {"st_mode": mode, "st_nlink": st.st_nlink, "st_size": st.st_size,
                "st_uid": st.st_uid, "st_gid": st.st_gid, "st_atime": st.st_atime_ns,
                "st_mtime": st.st_mtime_ns, "st_ctime": st.st_ctime_ns}

    def readdir(self, path, fh):
        return [".", ".."] + sorted(os.listdir(self.real_path(path)))

    def open(self, path, flags):
        if flags & os.O_ACCMODE != os.O_RDONLY:
            raise mfusepy.FuseOSError(errno.EROFS)
        try:
            return os.open(self.real_path(path), os.O_RDONLY)
        except OSError as error:
            raise mfusepy.FuseOSError(error.errno) from None

    def read(self, path, size, offset, fh):
        if self.delay_seconds:
            time.sleep(self.delay_seconds)
        name = path.lstrip("/")
        for start, end, *interrupting in self.bad_ranges.get(name, []):
            if offset < end and start < offset + size:
                with open(self.failed_reads_log, "a") as log:
                    log.write(f"{name} {offset} {size}\n")
                if not interrupting:
                    raise mfusepy.FuseOSError(errno.EIO)
                # The reading thread's id; a signal sent to it goes to its process, and to
                # that thread first unless it blocks the signal.
                _, _, reader = mfusepy.fuse_get_context()
                os.kill(reader, signal.Signals[interrupting[0]])
                raise mfusepy.FuseOSError(errno.EINTR)
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0


def main():
    # Stopped with SIGTERM, for which libfuse puts its handler in place only over the
    # default disposition: the test command may have passed on SIG_IGN, or a blocked mask.
    set_and_unblock_signals({signal.SIGTERM: signal.SIG_DFL})
    backing, mountpoint, bad_ranges_json, failed_reads_log = sys.argv[1:5]
    delay_ms = float(sys.argv[5]) if len(sys.argv) > 5 else 0
    direct = len(sys.argv) > 6 and sys.argv[6] == "direct"
    operations = FailingMirror(backing, json.loads(bad_ranges_json), failed_reads_log, delay_ms)
    # Unless "direct", not direct_io, so that reads go through the page cache and the
    # files can be mapped; no kernel_cache, so that every open starts with no cached page.
    # (A mapped touch of a page whose reads are always interrupted would be made again
    # after each signal, for ever: such files are read with "direct".)
    options = {"direct_io": True} if direct else {}
    try:
        mfusepy.FUSE(operations, mountpoint, foreground=True, nothreads=True, ro=True,
                     fsname="failing_fs", subtype="failing_fs", **options)
    except RuntimeError as error:
        if error.args == (4,):
            sys.exit(MOUNT_REFUSED)
        # Once mounted, fuse_main reports its loop ended by a signal, the way this file
        # system is stopped, as a failure.
        if not operations.mounted:
            raise


if __name__ == "__main__":
    main()
