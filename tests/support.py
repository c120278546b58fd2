"""Helpers shared by several test modules."""

import builtins
import contextlib
import subprocess
import textwrap
import threading
import time
import importlib.util
import os
import sys
from pathlib import Path

import pytest


class Finalized:
    """A value whose finalizer runs `action` and logs the RuntimeError it meets, if any."""

    def __init__(self, action, log):
        self.action = action
        self.log = log

    def __del__(self):
        try:
            self.action()
        except RuntimeError as e:
            self.log.append(str(e))
        else:
            self.log.append("no error")


# Debian's numpy is built for the interpreters Debian ships, not for a free-threaded 3.14t, where
# importing it fails; the tests that need it skip there.
try:
    import numpy as NUMPY
except ImportError as e:
    NUMPY = None
    # numpy's message is a page of advice; its last line names what is missing.
    NUMPY_MISSING = "numpy cannot be imported on this interpreter: %s" % str(e).strip().splitlines()[-1].strip("()")


def needs_numpy():
    """numpy, or a skip of the running test where it cannot be imported."""
    if NUMPY is None:
        pytest.skip(NUMPY_MISSING)
    return NUMPY


# CPython 3.15 brings a built-in frozendict: a hashable mapping, equal to a dict with the same
# items but no dict subclass. 3.14 has none.
FROZENDICT = getattr(builtins, "frozendict", None)


@contextlib.contextmanager
def loaded_bench(module_name):
    """bench/bench.py loaded as a module of its own, registered while in use."""
    path = Path(__file__).resolve().parent.parent / "bench" / "bench.py"
    spec = importlib.util.spec_from_file_location(module_name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up while the class is made
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[spec.name]


def child_env(*first):
    """A copy of this process's environment for a child interpreter that imports what this one
    does: PYTHONPATH is `first`, then this process's sys.path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(list(first) + [p for p in sys.path if p])
    return env


def run_threads_to_end(targets, join_timeout=60, seconds=None, stop=None):
    """Starts a thread for each (function, args) in `targets` with the switch interval at its
    shortest and joins them all (after `seconds`, setting `stop`, where given); the threads
    still alive."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=fn, args=args) for fn, args in targets]
        for t in threads:
            t.start()
        if seconds is not None:
            time.sleep(seconds)
            stop.set()
        for t in threads:
            t.join(join_timeout)
    finally:
        sys.setswitchinterval(old)
    return [t for t in threads if t.is_alive()]


def run_threads_for(seconds, targets, stop, join_timeout=60):
    """As run_threads_to_end, letting them run for `seconds` before `stop` is set."""
    return run_threads_to_end(targets, join_timeout, seconds, stop)


def run_child(code, timeout=60, *first):
    """Runs `code` (dedented) in a fresh interpreter like this one, which imports what this one
    does (the tests' folder first); its exit status, output and error output."""
    here = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", textwrap.dedent(code)],
        env=child_env(here, *first), capture_output=True, text=True, timeout=timeout,
    )
    return proc.returncode, proc.stdout, proc.stderr
