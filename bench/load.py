"""Background load for latency measurements: Python threads that each call one fetch in a
loop with their own request, from entering the context until leaving it.

Entering returns once every thread has finished its first call, so what is measured inside
runs under a load already at full strength. Leaving stops and joins the threads, and
re-raises the first failure of any of them, so a thread that died fails the run instead of
quietly lightening the load.
"""

import threading
import time


class BackgroundLoad:
    def __init__(self, fetch, requests):
        self._fetch = fetch
        self._requests = requests
        self._stop = threading.Event()
        self._started = threading.Barrier(len(requests) + 1)
        self._failures = []
        # calls[k] is written only by thread k; read after the threads are joined.
        self.calls = [0] * len(requests)
        self.seconds = 0.0
        self._threads = []

    def _run(self, k):
        try:
            self._fetch(self._requests[k])
            self._started.wait()
            while not self._stop.is_set():
                self._fetch(self._requests[k])
                self.calls[k] += 1
        except BaseException as failure:  # noqa: BLE001 - handed to the main thread
            self._failures.append(failure)
            self._started.abort()

    def __enter__(self):
        self._threads = [threading.Thread(target=self._run, args=(k,), daemon=True)
                         for k in range(len(self._requests))]
        for thread in self._threads:
            thread.start()
        try:
            self._started.wait()
        except threading.BrokenBarrierError:
            self._finish()
        self._start = time.perf_counter()
        return self

    def __exit__(self, *exception):
        self.seconds = time.perf_counter() - self._start
        self._finish()
        return False

    def _finish(self):
        self._stop.set()
        for thread in self._threads:
            thread.join()
        if self._failures:
            raise RuntimeError("a load thread failed") from self._failures[0]

    def rows_per_second(self):
        """Rows fetched per second by all threads together while the context was open."""
        rows = sum(calls * len(request) for calls, request in zip(self.calls, self._requests))
        return rows / self.seconds if self.seconds else 0.0
