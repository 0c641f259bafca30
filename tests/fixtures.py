"""Set-up shared by several test files: an exception for signal handlers to raise, and a
signal sent to the main thread while a long call runs."""

import contextlib
import signal
import sys
import threading


class Stop(Exception):
    pass


@contextlib.contextmanager
def sigusr1_raising(err, watch=None, after_s=0.05):
    """SIGUSR1 reaches the main thread `after_s` seconds in, and its handler raises `err`.
    Yields the list of profile events ("c_call", "c_exception", ...) of calls to the builtin
    `watch` made inside the block; nothing is profiled without `watch`."""

    def handler(signum, frame):
        raise err

    events = []

    def profile(frame, event, arg):
        if arg is watch:
            events.append(event)

    old = signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(after_s, signal.pthread_kill,
                            (threading.main_thread().ident, signal.SIGUSR1))
    try:
        timer.start()
        if watch is not None:
            sys.setprofile(profile)
        yield events
    finally:
        sys.setprofile(None)
        timer.cancel()
        signal.signal(signal.SIGUSR1, old)
