"""corvane in interpreters with a GIL of their own (concurrent.interpreters, PEP 734).

Each interpreter loads a module of its own, with its own types and caches; instances move
between interpreters by pickling, which carries their stores.
"""

import pathlib
import subprocess
import sys
import textwrap

import pytest

interpreters = pytest.importorskip("concurrent.interpreters", reason="needs concurrent.interpreters")
from concurrent.futures import InterpreterPoolExecutor  # noqa: E402

import interp_workload  # noqa: E402  (tests/ is on sys.path, as it is in the workers)
from corvane import CorvaneBase, corvaned  # noqa: E402

TESTS = str(pathlib.Path(__file__).resolve().parent)
# Each worker interpreter starts with the process's path, without the entries pytest adds.
PATH_SETUP = f"import sys; sys.path.insert(0, {TESTS!r})"
WORKERS = 4


@pytest.fixture
def pool():
    with InterpreterPoolExecutor(max_workers=WORKERS, initializer=exec, initargs=(PATH_SETUP,)) as executor:
        yield executor


@pytest.fixture
def main_runs():
    """The bodies run in the main interpreter from here on."""
    before = dict(interp_workload.RUNS)
    return lambda: {k: v - before[k] for k, v in interp_workload.RUNS.items()}


def test_four_interpreters_cache_update_and_invalidate_at_once(pool, main_runs):
    queue = interpreters.create_queue()
    seeds = [1, 2, 3, 4]
    futures = [pool.submit(interp_workload.fresh_job, s, queue, WORKERS) for s in seeds]
    results = [f.result(timeout=120) for f in futures]
    main = interpreters.get_current().id
    ids = [r[0] for r in results]
    # Four jobs ran at once (each waited for the others), so in four interpreters, none the main one.
    assert len(set(ids)) == WORKERS and main not in ids
    for seed, (_, seen, first_runs, _) in zip(seeds, results):
        assert seen == [15 * seed, 15 * seed, 3 * seed, "invalid", 150 * seed, "invalid", 150 * seed]
        assert first_runs == 7  # total, rate and price(1..5), once each; the rest were hits
    assert main_runs() == {"rate": 0, "price": 0, "total": 0}


def test_a_warm_instance_goes_to_a_worker_and_comes_back_warm(pool, main_runs):
    ledger = interp_workload.Ledger(2)
    assert (ledger.total(), ledger.price(4)) == (30, 8)
    warmed = main_runs()
    worker, served, bodies_on_arrival, recomputed, back = pool.submit(interp_workload.warm_job, ledger, 7).result(
        timeout=120
    )
    assert worker != interpreters.get_current().id
    # Served from the store that travelled with it: no body ran in the worker on arrival.
    assert (served, bodies_on_arrival) == ([30, 8, 2], 0)
    assert recomputed == 105
    # Back in the main interpreter, warm with the worker's values: no body runs here.
    assert (back.total(), back.price(4), back.rate(), back.price(5)) == (105, 28, 7, 35)
    assert set(back.validation_state.values()) == {"valid"}
    assert main_runs() == warmed
    # Still the same dependencies: an update here reaches what the worker computed.
    back.update_cached_value("rate", 1)
    assert back.total() == 15


RECORDER = """
import corvane

class Inner(corvane.CorvaneBase):
    @corvane.corvaned()
    def leaf(self):
        return 5

    @corvane.corvaned(track_runtime_dependencies=True)
    def top(self):
        return self.leaf() + 1

inner = Inner()
assert inner.top() == 6
graph = inner.dependency_graph
assert (inner.external_dependencies, inner.external_dependents) == ({}, {})
"""


class Outer(CorvaneBase):
    def __init__(self, interp):
        self.interp = interp

    @corvaned()
    def leaf(self):
        return 1

    @corvaned(track_runtime_dependencies=True)
    def top(self):
        # Another interpreter's cached calls run inside this one's, on this very thread.
        self.interp.exec(RECORDER)
        return self.leaf() + 1


def test_a_subinterpreter_entered_inside_a_cached_call_keeps_to_its_own_calls():
    interp = interpreters.create()
    try:
        outer = Outer(interp)
        assert outer.top() == 2
        # The inner interpreter's calls neither depend on the outer call nor feed it.
        assert outer.external_dependencies == {}
        assert outer.dependency_graph == {"top": set(), "leaf": {"top"}}
        assert set(outer.validation_state.values()) == {"valid"}
        outer.update_cached_value("leaf", 10)
        assert outer.top() == 11
    finally:
        interp.close()


# Runs a piece of code in one interpreter after another, each closed again, and reports the
# resident size after `first` and after `last` of them.
RSS_CHILD = textwrap.dedent(
    r"""
    import gc, os, sys
    from concurrent import interpreters

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    first, last, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    sizes = {}
    for i in range(1, last + 1):
        interp = interpreters.create()
        interp.exec(work)
        interp.close()
        if i in (first, last):
            gc.collect()
            sizes[i] = rss()
    print(sizes[first], sizes[last])
    """
)
# Imports corvane and uses it: keys, an edge between instances, an update, a pickle of both.
USE = textwrap.dedent(
    """
    import pickle, corvane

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
    x2, y2 = pickle.loads(pickle.dumps([x, y]))
    assert x2.c(y2) == 2457 and x2.validation_state[("b", (("k", 4),))] == "valid"
    """
)


def resident_after(work):
    done = subprocess.run(
        [sys.executable, "-c", RSS_CHILD, "20", "100", work], capture_output=True, text=True, timeout=600
    )
    assert done.returncode == 0, done.stderr
    return tuple(map(int, done.stdout.split()))


def test_one_interpreter_after_another_leaves_the_resident_size_flat():
    baseline = resident_after("pass")
    if baseline[1] > baseline[0] * 1.05:
        # The free-threaded 3.14 keeps memory of every closed interpreter, whatever it ran.
        pytest.skip(f"interpreters that run nothing grow this process already: {baseline}")
    after_20, after_100 = resident_after(USE)
    assert after_100 <= after_20 * 1.05, (after_20, after_100)
