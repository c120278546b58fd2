"""Runs one operation on a small graph of four cached methods again and again, each time with one
allocation failing, and checks after every run that the instance serves only correct values, then
that a later update still reaches every dependent. Run in a child process by
test_out_of_memory.py, which reads the JSON report printed on stdout:

    python oom_scenarios.py cxx OPERATION LIBRARY   the n-th C++ operator new fails (the library
                                                    is preloaded and armed through ctypes)
    python oom_scenarios.py python OPERATION        the n-th allocation of the interpreter fails
                                                    (_testcapi.set_nomemory)
"""

import ctypes
import json
import sys

from corvane import CorvaneBase, corvaned


class Graph(CorvaneBase):
    """A chain with one path between any two methods, so that one lost edge shows:
    base <- double (declared) <- scaled(k) (tracked) <- top (tracked, calls scaled(k=5))."""

    def __init__(self, source):
        self.source = source

    @corvaned(serialisable=True)
    def base(self):
        return self.source

    @corvaned(dependencies=["base"], serialisable=True)
    def double(self):
        return 2 * self.base()

    @corvaned(track_runtime_dependencies=True)
    def scaled(self, k=3):
        return k * self.double()

    @corvaned(track_runtime_dependencies=True, serialisable=True)
    def top(self):
        # A list, so that the body allocates through the interpreter even where small ints and
        # frames come from caches of its own.
        factors = [self.scaled(k=5)] * 2
        return factors[0] * factors[1] + 3


def expected(b):
    """What every method gives when base gives b, computed without any cache."""
    return {"base": b, "double": 2 * b, "scaled": 6 * b, "scaled5": 10 * b, "top": 100 * b * b + 3}


def observe(g):
    return {"base": g.base(), "double": g.double(), "scaled": g.scaled(), "scaled5": g.scaled(k=5), "top": g.top()}


def computed(source=1):
    g = Graph(source)
    observe(g)
    return g


# Each operation: how to make the instance, the operation, and the value base must give afterwards
# when the operation failed and when it succeeded. A failed operation leaves the instance as it
# was, so base gives what it gave before.
def op_call():
    g = Graph(1)
    g.base()
    g.double()
    return g, lambda: g.top(), 1, 1


def op_update():
    return (g := computed()), lambda: g.update_cached_value("base", 2), 1, 2


def op_clear_cached_value():
    g = computed()
    g.source = 5  # what base gives once its value is gone
    return g, lambda: g.clear_cached_value("base"), 1, 5


def op_clear_cache():
    g = computed()
    g.source = 5
    return g, lambda: g.clear_cache(), 1, 5


def op_load():
    g = Graph(1)
    return g, lambda: g.load_cache({"base": 4}), 1, 4


OPERATIONS = {
    "call": op_call,
    "update_cached_value": op_update,
    "clear_cached_value": op_clear_cached_value,
    "clear_cache": op_clear_cache,
    "load_cache": op_load,
}


def problems_after(g, base_value):
    """What is wrong with the values served now and after a later update of base."""
    found = []
    got = observe(g)
    if got != expected(base_value):
        found.append("served %r, expected %r" % (got, expected(base_value)))
    for step, value in (("first", 3), ("second", 6)):
        g.update_cached_value("base", value)
        got = observe(g)
        if got != expected(value):
            found.append("after the %s update of base to %d: served %r, expected %r" % (step, value, got, expected(value)))
    return found


def run_one(make, arm, disarm):
    """One run: the operation with the chosen allocation failing. Returns the exception's type name
    (None when it returned) and the problems found afterwards."""
    g, operation, base_if_failed, base_if_done = make()
    raised = None
    arm()
    try:
        operation()
    except BaseException as e:  # every kind is reported
        raised = e
    finally:
        disarm()
    name = None if raised is None else type(raised).__name__
    del raised
    return name, problems_after(g, base_if_done if name is None else base_if_failed)


def with_cxx(operation, library):
    lib = ctypes.CDLL(library)
    lib.corvane_failnew_arm.argtypes = [ctypes.c_size_t]
    lib.corvane_failnew_seen.restype = ctypes.c_size_t
    with open("/proc/self/maps") as f:
        maps = f.read()
    if library not in maps:
        sys.exit("%s is not preloaded" % library)
    make = OPERATIONS[operation]
    runs = []
    for n in range(1, 1000):
        raised, problems = run_one(make, lambda: lib.corvane_failnew_arm(n), lambda: lib.corvane_failnew_arm(0))
        seen = lib.corvane_failnew_seen()
        fired = seen >= n
        if raised is not None and not fired:
            problems.append("raised %s with no failed allocation" % raised)
        runs.append({"n": n, "fired": fired, "raised": raised, "problems": problems})
        if not fired:
            break  # the operation makes fewer than n allocations
    return runs


def with_python(operation):
    import _testcapi

    make = OPERATIONS[operation]
    runs = []
    quiet = 0
    # The interpreter cannot tell how many allocations a run made: go on until 50 runs in a row
    # returned normally.
    for n in range(0, 5000):
        raised, problems = run_one(make, lambda: _testcapi.set_nomemory(n, n + 1), _testcapi.remove_mem_hooks)
        runs.append({"n": n, "raised": raised, "problems": problems})
        quiet = quiet + 1 if raised is None else 0
        if quiet >= 50:
            break
    return runs


def main():
    mode, operation = sys.argv[1], sys.argv[2]
    runs = with_cxx(operation, sys.argv[3]) if mode == "cxx" else with_python(operation)
    print(json.dumps(runs))


if __name__ == "__main__":
    main()
