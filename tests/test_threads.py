"""Several threads on one instance: own call stacks, a waiting finish, and a stress run."""

import random
import threading
import time

import pytest

from corvane import CorvaneBase, corvaned

from support import run_threads_for

CONFLICTS = {"Already borrowed", "Already mutably borrowed"}
WAIT = 10  # seconds; only reached when something is broken


class Interleaved(CorvaneBase):
    def __init__(self):
        self.entered = threading.Event()
        self.proceed = threading.Event()

    @corvaned(track_runtime_dependencies=True)
    def A(self):
        self.entered.set()
        assert self.proceed.wait(WAIT)
        return "A"

    @corvaned()
    def B(self):
        return "B"

    @corvaned(track_runtime_dependencies=True)
    def C(self):
        return self.B() + "C"


def test_each_thread_has_its_own_call_stack():
    inst = Interleaved()
    results = []
    t = threading.Thread(target=lambda: results.append(inst.A()))
    t.start()
    try:
        assert inst.entered.wait(WAIT)
        # A is running on the other thread; its frame must not be taken as C's caller.
        assert inst.C() == "BC"
    finally:
        inst.proceed.set()
        t.join(WAIT)
    assert results == ["A"]
    assert inst.dependency_graph == {"A": set(), "B": {"C"}, "C": set()}
    assert inst.validation_state == {"A": "valid", "B": "valid", "C": "valid"}
    inst.update_cached_value("B", "b")
    assert inst.validation_state == {"A": "valid", "B": "valid", "C": "invalid"}
    assert inst.C() == "bC"
    assert inst.A() == "A"


class Holder:
    """A key argument whose __eq__, once armed, keeps the store held while the test waits."""

    def __init__(self):
        self.on_eq = None

    def __hash__(self):
        return 5

    def __eq__(self, other):
        if self.on_eq is not None:
            self.on_eq()
        return isinstance(other, Holder)


class Waiting(CorvaneBase):
    def __init__(self):
        self.entered = threading.Event()
        self.proceed = threading.Event()

    @corvaned()
    def m(self, x):
        return x

    @corvaned(track_runtime_dependencies=True)
    def A(self):
        self.entered.set()
        assert self.proceed.wait(WAIT)
        return "A"

    @corvaned()
    def probe(self):
        return "probe"


def test_finishing_waits_for_a_store_held_by_another_thread():
    inst = Waiting()
    holder = Holder()
    inst.m(holder)
    outcome = []

    def worker():
        try:
            outcome.append(inst.A())
        except RuntimeError as e:
            outcome.append(str(e))
        # A stale frame of A on this thread would make A depend on probe.
        outcome.append(inst.probe())

    def hold_store():
        # Runs inside get_cached_value's exclusive hold: let A finish meanwhile.
        inst.proceed.set()
        time.sleep(0.5)

    t = threading.Thread(target=worker)
    t.start()
    try:
        assert inst.entered.wait(WAIT)
        holder.on_eq = hold_store
        assert inst.get_cached_value("m", x=Holder()) is holder
    finally:
        holder.on_eq = None
        inst.proceed.set()
        t.join(WAIT)
    assert not t.is_alive()
    # A's body had run when it met the held store: the call waited, then settled, stored and
    # took its frame off, so its result is neither lost nor raised as a conflict.
    assert outcome == ["A", "probe"]
    assert inst.validation_state["A"] == "valid"
    assert inst.A() == "A"
    graph = inst.dependency_graph
    assert graph["probe"] == set()
    assert all("probe" not in deps for deps in graph.values()), graph


class Stressed(CorvaneBase):
    @corvaned()
    def base(self, x):
        return x * 10

    @corvaned(track_runtime_dependencies=True)
    def derived(self, x):
        return self.base(x) + 1

    @corvaned(track_runtime_dependencies=True)
    def top(self):
        return sum(self.derived(x) for x in range(4))

    @corvaned()
    def probe(self, i):
        return i


EXPECTED = {
    "base": lambda x: x * 10,
    "derived": lambda x: x * 10 + 1,
    "top": lambda: sum(x * 10 + 1 for x in range(4)),
    "probe": lambda i: i,
}


def expected_for(report_key):
    if isinstance(report_key, str):
        return EXPECTED[report_key]()
    name, pairs = report_key
    return EXPECTED[name](**dict(pairs))


def test_stress_many_threads_on_one_instance():
    inst = Stressed()
    inst.top()  # every key exists from now on, so lookups never miss
    n_threads = 8
    stop = threading.Event()
    failures = []
    counts = []

    def check(op, got):
        kind = op[0]
        if kind in ("base", "derived", "top"):
            assert got == EXPECTED[kind](*op[1:]), (op, got)
        elif kind == "get":
            assert got is None or got == EXPECTED[op[1]](op[2]), (op, got)
        elif kind == "is_cached":
            assert got in (True, False)
        elif kind == "property":
            assert type(got) is dict
        else:
            assert got is None, (op, got)

    def run(op):
        kind = op[0]
        if kind == "base":
            return inst.base(op[1])
        if kind == "derived":
            return inst.derived(op[1])
        if kind == "top":
            return inst.top()
        if kind == "get":
            return inst.get_cached_value(op[1], x=op[2])
        if kind == "is_cached":
            return inst.is_cached(op[1], {"x": op[2]})
        if kind == "update":
            return inst.update_cached_value("base", op[1] * 10, x=op[1])
        if kind == "clear_value":
            return inst.clear_cached_value(op[1], x=op[2])
        if kind == "clear":
            return inst.clear_cache()
        return getattr(inst, op[1])

    def worker(i):
        rng = random.Random(i)
        done = 0
        try:
            while not stop.is_set():
                x = rng.randrange(4)
                name = rng.choice(["base", "derived"])
                op = rng.choice(
                    [
                        ("base", x),
                        ("derived", x),
                        ("top",),
                        ("get", name, x),
                        ("is_cached", name, x),
                        ("update", x),
                        ("clear_value", name, x),
                        ("clear",),
                        ("property", rng.choice(["cached_values", "dependency_graph", "validation_state"])),
                    ]
                )
                try:
                    got = run(op)
                except RuntimeError as e:
                    assert str(e) in CONFLICTS, (op, e)
                except KeyError as e:
                    # Only a missing value; every key exists since the warm-up call.
                    expected = {
                        "update": "Cannot update cached value for 'base'",
                        "clear_value": f"Cannot clear cached value for '{op[1]}'",
                    }.get(op[0])
                    assert e.args[0] == expected, (op, e)
                else:
                    check(op, got)
                done += 1
            # A frame left on this thread's stack would turn probe into a dependency of it.
            while True:
                try:
                    assert inst.probe(i) == i
                    break
                except RuntimeError as e:
                    assert str(e) in CONFLICTS
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            failures.append((i, repr(e)))
        counts.append(done)

    assert run_threads_for(2.0, [(worker, (i,)) for i in range(n_threads)], stop) == []
    assert failures == []
    assert len(counts) == n_threads and min(counts) > 0

    values = inst.cached_values
    states = inst.validation_state
    for key, state in states.items():
        if state == "valid":
            assert values[key] == expected_for(key), key
    graph = inst.dependency_graph
    for i in range(n_threads):
        # Nobody's dependency (another thread's clear may have forgotten it since).
        assert graph.get(("probe", (("i", i),)), set()) == set()
    # Every edge is one that the bodies make on their own thread: base(x) -> derived(x) -> top.
    for node, deps in graph.items():
        if node == "top" or node[0] == "probe":
            allowed = set()
        elif node[0] == "derived":
            allowed = {"top"}
        else:
            allowed = {("derived", node[1])}
        assert deps <= allowed, (node, deps)
    # The instance still works normally afterwards.
    inst.clear_cache()
    assert inst.top() == EXPECTED["top"]()
    states = inst.validation_state
    assert {s for k, s in states.items() if k == "top" or k[0] != "probe"} == {"valid"}
