"""Failed allocations during the cached call, update_cached_value, clear_cached_value, clear_cache
and load_cache, on a small graph of four cached methods (oom_scenarios.py, run in a child
process): every run with one allocation failing, first a C++ operator new (a library preloaded
into the child replaces it), then one of the interpreter's own (_testcapi.set_nomemory). The
failing operation raises MemoryError (or, where it has another way, completes), and afterwards
the instance serves only correct values and later updates still reach every dependent."""

import json
import os
import subprocess
import sys

import pytest

import corvane
from support import child_env

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "oom_scenarios.py")
OPERATIONS = ["call", "update_cached_value", "clear_cached_value", "clear_cache", "load_cache"]
# The operations that some failed allocation must make raise. The store takes its memory from
# the interpreter's allocator, so C++'s serves only the bookkeeping of a load (its lists of
# names); the other operations may make no C++ allocation at all. clear_cache empties the store
# one value at a time when it has no room for the list of values to release, so nothing makes it
# raise; updating and clearing one entry of a computed graph allocate nothing, while a call and
# a load run the methods' own Python code and make room in the store.
MUST_RAISE = {
    "cxx": {"load_cache"},
    "python": {"call", "load_cache"},
}


def failnew_library():
    """The preloadable library, which a build with CORVANE_BUILD_TESTS=ON puts beside the module."""
    path = os.path.join(os.path.dirname(os.path.abspath(corvane.__file__)), "libcorvane_failnew.so")
    if not os.path.isfile(path):
        pytest.skip(
            "libcorvane_failnew.so is not beside %s: only a CMake build with -DCORVANE_BUILD_TESTS=ON "
            "makes it (a wheel or sanitizer build has none)" % corvane.__file__
        )
    if os.environ.get("LD_PRELOAD"):
        # A sanitizer runtime preloaded first would keep its own operator new.
        pytest.skip("another library is preloaded (%s); its allocator would come first" % os.environ["LD_PRELOAD"])
    return path


def run_scenarios(*args, preload=None):
    env = child_env(os.path.dirname(os.path.abspath(corvane.__file__)), HERE)
    if preload:
        env["LD_PRELOAD"] = preload
    proc = subprocess.run(
        [sys.executable, SCRIPT, *args], env=env, capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def check_runs(runs):
    failed = [r for r in runs if r["raised"] is not None]
    assert all(r["raised"] == "MemoryError" for r in failed), [r for r in failed if r["raised"] != "MemoryError"]
    wrong = [r for r in runs if r["problems"]]
    assert not wrong, "%d of %d runs left wrong values, the first: %s" % (len(wrong), len(runs), wrong[0])
    assert runs[-1]["raised"] is None, "the last run must complete"
    return failed


@pytest.mark.parametrize("operation", OPERATIONS)
def test_failed_cxx_allocation_leaves_no_stale_value(operation):
    library = failnew_library()
    runs = run_scenarios("cxx", operation, library, preload=library)
    failed = check_runs(runs)
    assert runs[-1]["fired"] is False
    if operation in MUST_RAISE["cxx"]:
        assert len(runs) > 1, "the operation made no C++ allocation: the library does not replace operator new"
        assert failed, "no failed allocation made the operation raise"


@pytest.mark.parametrize("operation", OPERATIONS)
def test_failed_interpreter_allocation_leaves_no_stale_value(operation):
    try:
        import _testcapi
    except ImportError:
        pytest.skip("this interpreter has no _testcapi")
    if not hasattr(_testcapi, "set_nomemory"):
        pytest.skip("_testcapi has no set_nomemory")
    if hasattr(sys, "gettotalrefcount"):
        pytest.skip(
            "a debug interpreter aborts on an assertion of its own (_Py_Dealloc: the frame's stack "
            "pointer is not saved) when the list append of LIST_APPEND fails, as inspect.signature does"
        )
    runs = run_scenarios("python", operation)
    failed = check_runs(runs)
    if operation in MUST_RAISE["python"]:
        assert failed, "no failed allocation made the operation raise"
