"""Clears forget the keys that nothing refers to any more, with their argument objects: the
memory comes back, a forgotten key that comes back is computed and tracked afresh, and the keys
that something still needs (a running call, a permanent mark, another instance) stay."""

import gc
import pickle
import threading
import tracemalloc
import weakref

import pytest

from corvane import CorvaneBase, corvaned

NO_KEY = "No cache key found for provided signature"


class Instrument(CorvaneBase):
    def __init__(self):
        self.runs = {}
        self.gate = None

    def _ran(self, name):
        self.runs[name] = self.runs.get(name, 0) + 1

    @corvaned()
    def notional(self):
        self._ran("notional")
        return 100.0

    @corvaned(track_runtime_dependencies=True)
    def discount(self, rate):
        self._ran("discount")
        return 1.0 / (1.0 + rate)

    @corvaned(track_runtime_dependencies=True)
    def price(self, rate):
        self._ran("price")
        if self.gate is not None:
            self.gate()
        return self.notional() * self.discount(rate)

    @corvaned(use_cache=False)
    def uncached(self):
        return object()


class Rate:
    """An argument object of its own, so that its release can be seen."""

    def __init__(self, r):
        self.r = r

    def __hash__(self):
        return hash(self.r)

    def __eq__(self, other):
        return isinstance(other, Rate) and other.r == self.r

    def __radd__(self, other):
        return other + self.r


def sweep(inst, rates):
    for r in rates:
        inst.price(r)


def traced(make):
    """The memory traced while `make()` builds an object and keeps it (the object, its store and
    whatever it holds), in bytes."""
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        kept = make()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before, kept
    finally:
        tracemalloc.stop()


def test_a_swept_instance_after_clear_cache_holds_what_a_fresh_one_does():
    def swept():
        inst = Instrument()
        sweep(inst, [i / 1000 for i in range(2000)])
        inst.clear_cache()
        return inst

    def fresh():
        inst = Instrument()
        sweep(inst, [0.5])
        inst.clear_cache()
        return inst

    swept_bytes, s = traced(swept)
    fresh_bytes, f = traced(fresh)
    assert s.validation_state == f.validation_state == {}
    # 2,000 keys of one argument hold well over 100 kB; what stays is the instance and its room.
    assert swept_bytes < fresh_bytes + 4096, (swept_bytes, fresh_bytes)


def test_the_argument_objects_of_forgotten_keys_are_released():
    inst = Instrument()
    rates = [Rate(i / 10) for i in range(20)]
    refs = [weakref.ref(r) for r in rates]
    sweep(inst, rates)
    keep = rates[3]
    del rates
    gc.collect()
    assert all(r() is not None for r in refs)  # held by the keys
    inst.clear_cached_value("price", rate=keep)
    # The cleared price goes, its discount stays (valid, with its value).
    assert ("price", (("rate", keep),)) not in inst.validation_state
    assert inst.validation_state[("discount", (("rate", keep),))] == "valid"
    inst.clear_cache()
    gc.collect()
    assert [i for i, r in enumerate(refs) if r() is not None] == [3]  # only `keep` is left
    assert inst.validation_state == {}


def test_a_forgotten_key_that_comes_back_is_computed_and_tracked_afresh():
    inst = Instrument()
    sweep(inst, [0.1, 0.2])
    graph, states = inst.dependency_graph, inst.validation_state
    inst.clear_cache()
    assert inst.dependency_graph == {} and inst.validation_state == {}
    runs = dict(inst.runs)
    sweep(inst, [0.2, 0.1])
    assert inst.runs == {k: v + 2 if k != "notional" else v + 1 for k, v in runs.items()}
    assert inst.dependency_graph == graph and inst.validation_state == states
    # The edges work: an update reaches the dependents again.
    inst.update_cached_value("notional", 50.0)
    assert inst.price(0.1) == pytest.approx(50.0 / 1.1)
    assert inst.validation_state[("price", (("rate", 0.2),))] == "invalid"


@pytest.mark.parametrize("rates", [20, 400], ids=["few keys", "many keys"])
def test_values_cleared_one_by_one_leave_their_keys_forgotten_or_as_cleared(rates):
    # A store of a few keys forgets at every clear; a larger one looks its keys over after a
    # number of clears that grows with it (so that each clear costs a constant). Either way a key
    # reads as cleared until it is forgotten, and clear_cache() forgets what is left.
    inst = Instrument()
    sweep(inst, [r / 1000 for r in range(rates)])
    for r in range(rates):
        inst.clear_cached_value("price", rate=r / 1000)
        inst.clear_cached_value("discount", rate=r / 1000)
        assert not inst.is_cached("price", {"rate": r / 1000})
        assert inst.get_cached_value("price", rate=r / 1000) is None
    left = inst.validation_state
    assert left["notional"] == "valid"
    assert all(state == "invalid" for key, state in left.items() if key != "notional")
    assert len(left) <= 1 + (1 + 2 * rates) // 8
    if rates == 20:
        assert left == {"notional": "valid"}
    assert inst.dependency_graph.keys() == left.keys()
    inst.clear_cache()
    assert inst.validation_state == {}
    sweep(inst, [0.5])
    assert inst.cached_values == {"notional": 100.0, ("discount", (("rate", 0.5),)): 1 / 1.5,
                                  ("price", (("rate", 0.5),)): 100.0 * (1 / 1.5)}


def test_ids_given_out_again_find_their_keys_beside_keys_that_stayed():
    # Keys that stay at high ids beside many forgotten low ones, then new keys in the freed ids:
    # every key is found again, through an index rebuilt for them.
    inst = Instrument()
    sweep(inst, range(400))
    kept = list(range(390, 400))
    for r in range(390):
        inst.clear_cached_value("price", rate=r)
        inst.clear_cached_value("discount", rate=r)
    assert len(inst.validation_state) == 1 + 2 * len(kept)
    sweep(inst, [r + 0.5 for r in range(600)])
    runs = dict(inst.runs)
    sweep(inst, kept + [r + 0.5 for r in range(600)])
    assert inst.runs == runs  # all hits
    assert len(inst.validation_state) == 1 + 2 * (len(kept) + 600)


@pytest.mark.parametrize("method", ["clear_cached_value", "update_cached_value"])
def test_a_forgotten_key_is_answered_for_as_a_cleared_one(method):
    inst = Instrument()
    inst.price(0.1)
    inst.clear_cached_value("price", rate=0.1)
    assert ("price", (("rate", 0.1),)) not in inst.validation_state
    assert inst.get_cached_value("price", rate=0.1) is None
    assert inst.is_cached("price", {"rate": 0.1}) is False
    # Another argument of the same method reads the same way: the store cannot tell them apart.
    assert inst.get_cached_value("price", rate=0.7) is None
    args = (0,) if method == "update_cached_value" else ()
    word = "update" if method == "update_cached_value" else "clear"
    with pytest.raises(KeyError) as info:
        getattr(inst, method)("price", *args, rate=0.1)
    assert info.value.args == (f"Cannot {word} cached value for 'price'",)
    # A method none of whose keys was forgotten, or other parameter names, still raise.
    for call in (lambda: inst.get_cached_value("discount", rate=0.7), lambda: inst.get_cached_value("price", r=0.1)):
        with pytest.raises(KeyError) as info:
            call()
        assert info.value.args == (NO_KEY,)
    # So does a copy, which carries what its original forgot.
    copy = pickle.loads(pickle.dumps(inst))
    assert copy.get_cached_value("price", rate=0.1) is None
    with pytest.raises(KeyError) as info:
        copy.get_cached_value("discount", rate=0.7)
    assert info.value.args == (NO_KEY,)


def test_permanent_marks_and_what_valid_keys_depend_on_stay():
    inst = Instrument()
    inst.uncached()
    inst.price(0.1)
    inst.update_cached_value("notional", 1.0)  # price invalid with its value
    inst.clear_cached_value("discount", rate=0.1)
    # discount is invalid without a value, but the price that depends on it keeps its value.
    states = inst.validation_state
    assert states["uncached"] == "permanently invalid"
    assert states[("discount", (("rate", 0.1),))] == "invalid"
    inst.clear_cache()
    assert inst.validation_state == {"uncached": "permanently invalid"}


def test_a_clear_while_another_thread_runs_the_key_keeps_it():
    inst = Instrument()
    inst.price(0.2)  # a key of the method, so that one is cleared beside the running call
    entered, release = threading.Event(), threading.Event()

    def gate():
        entered.set()
        assert release.wait(10)

    inst.gate = gate
    results = []
    t = threading.Thread(target=lambda: results.append(inst.price(0.1)))
    t.start()
    assert entered.wait(10)
    inst.gate = None
    inst.clear_cache()
    states = inst.validation_state
    # The running call's key, and the keys it read, stay; the idle key went.
    assert ("price", (("rate", 0.1),)) in states
    assert ("price", (("rate", 0.2),)) not in states
    release.set()
    t.join()
    assert results == [pytest.approx(100.0 / 1.1)]
    # The call was overtaken by the clear: computed again, and tracked, on its next call.
    assert inst.price(0.1) == pytest.approx(100.0 / 1.1)
    assert inst.validation_state[("price", (("rate", 0.1),))] == "valid"
    assert ("price", (("rate", 0.1),)) in inst.dependency_graph["notional"]


class Book(CorvaneBase):
    def __init__(self, instruments):
        self.instruments = instruments

    @corvaned(track_runtime_dependencies=True)
    def total(self, rate):
        return sum(i.price(rate) for i in self.instruments)


def test_keys_with_edges_to_other_instances_stay():
    inst = Instrument()
    book = Book([inst])
    book.total(0.1)
    inst.price(0.3)  # read by nobody elsewhere
    inst.clear_cache()
    # The price the book read stays, with what it depends on; the other went.
    assert ("price", (("rate", 0.1),)) in inst.validation_state
    assert ("price", (("rate", 0.3),)) not in inst.validation_state
    assert book.validation_state[("total", (("rate", 0.1),))] == "invalid"
    # The book read another instance: it forgets nothing.
    book.clear_cache()
    assert book.validation_state == {("total", (("rate", 0.1),)): "invalid"}
    assert book.total(0.1) == pytest.approx(100.0 / 1.1)
    inst.update_cached_value("notional", 10.0)
    assert book.validation_state[("total", (("rate", 0.1),))] == "invalid"
    assert book.total(0.1) == pytest.approx(10.0 / 1.1)
