"""Interpreters that import, use and drop corvane one after another leak nothing.

Each case runs in a child of the debug interpreter: it makes interpreters one after another,
each running a piece of code and closed again, and reports how much sys.gettotalrefcount() and
sys.getallocatedblocks() (both of which count what finished interpreters left behind) changed
across them. Code that uses corvane must change them exactly as little as code that does nothing:
a module, a type or a cache left over from each interpreter would show once per interpreter.
"""

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("concurrent.interpreters", reason="needs concurrent.interpreters")
pytestmark = pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter with sys.gettotalrefcount"
)

CHILD = textwrap.dedent(
    r"""
    import gc, sys
    from concurrent import interpreters

    def cycle(work, n):
        for _ in range(n):
            interp = interpreters.create()
            interp.exec(work)
            interp.close()
        gc.collect()
        return sys.gettotalrefcount(), sys.getallocatedblocks()

    work, count = sys.argv[1], int(sys.argv[2])
    cycle(work, 10)  # warm-up: the process's own first-time allocations
    r0, b0 = cycle(work, 0)
    r1, b1 = cycle(work, count)
    print(r1 - r0, b1 - b0)
    """
)

USE = textwrap.dedent(
    """
    import copy, pickle
    import corvane

    class C(corvane.CorvaneBase):
        @corvane.corvaned()
        def a(self):
            return list(range(50))

        @corvane.corvaned(dependencies=["a"])
        def b(self, k):
            return sum(self.a()) * k

        @corvane.corvaned(track_runtime_dependencies=True)
        def c(self, other):
            return self.b(2) + other.a()[0]

    x, y = C(), C()
    assert [x.b(k) for k in range(20)] == [1225 * k for k in range(20)]
    assert x.c(y) == 2450
    y.update_cached_value("a", [7])
    assert x.validation_state[("c", (("other", y),))] == "invalid"
    x2, y2 = pickle.loads(pickle.dumps([x, y]))
    assert x2.c(y2) == 2457 and copy.deepcopy(x2).b(1) == 1225
    x.clear_cache()
    """
)


# Options kept in a module global: their type leads to the module, whose caches lead to the
# decorated function and its globals, and so back to the options.
KEPT_OPTIONS = textwrap.dedent(
    """
    import pickle
    import corvane

    cached = corvane.corvaned()

    class C(corvane.CorvaneBase):
        @cached
        def a(self):
            return 1

    c = C()
    assert pickle.loads(pickle.dumps(c)).a() == 1
    """
)


def deltas(work, count):
    done = subprocess.run([sys.executable, "-c", CHILD, work, str(count)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    refs, blocks = map(int, done.stdout.split())
    return refs, blocks


@pytest.mark.parametrize("work", ["import corvane", USE, KEPT_OPTIONS], ids=["import", "use", "kept options"])
def test_a_hundred_interpreters_leave_nothing_behind(work):
    baseline = deltas("pass", 100)
    refs, blocks = deltas(work, 100)
    # Less than one reference or block for every ten interpreters: nothing left per interpreter.
    assert abs(refs - baseline[0]) < 10 and abs(blocks - baseline[1]) < 10, (baseline, (refs, blocks))
