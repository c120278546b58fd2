"""Instances travel: pickle, copy and deepcopy carry the attributes and the whole store (keys,
states, values, every edge, edges to the other instances of the same pickle), and no body runs
again; what can no longer be trusted on arrival is dropped, and what was computed from it arrives
invalid."""

import copy
import pickle
import sys
import weakref

import pytest

from corvane import CorvaneBase, automagically_corvaned, corvaned

RUNS = []


class Instrument(CorvaneBase):
    def __init__(self, quantity):
        self.quantity = quantity

    @corvaned()
    def spot(self):
        RUNS.append("spot")
        return 10.0

    @corvaned(track_runtime_dependencies=True)
    def value(self):
        RUNS.append("value")
        return self.quantity * self.spot()

    @corvaned(dependencies=["spot"])
    def scaled(self, k, m=2):
        RUNS.append("scaled")
        return k * m * self.spot()

    @automagically_corvaned()
    def report(self):
        RUNS.append("report")
        return f"{self.value()} at {self.spot()}"


class Book(CorvaneBase):
    def __init__(self, instruments):
        self.instruments = instruments

    @corvaned(track_runtime_dependencies=True)
    def total(self):
        RUNS.append("total")
        return sum(i.value() for i in self.instruments)


def warm_book():
    book = Book([Instrument(q) for q in (1, 2, 3)])
    book.total()
    for i in book.instruments:
        i.scaled(3)
        i.report()
    RUNS.clear()
    return book


def state_of(book):
    return [book.validation_state, book.cached_values] + [
        (i.validation_state, i.cached_values, i.dependency_graph) for i in book.instruments
    ]


WAYS = [pytest.param(lambda b, p=p: pickle.loads(pickle.dumps(b, protocol=p)), id=f"pickle{p}") for p in range(6)]
WAYS += [pytest.param(copy.deepcopy, id="deepcopy")]


@pytest.mark.parametrize("travel", WAYS)
def test_a_warm_book_arrives_warm_and_follows_changes_as_the_original(travel):
    book = warm_book()
    moved = travel(book)
    assert moved is not book and moved.instruments[0] is not book.instruments[0]
    assert state_of(moved) == state_of(book)
    assert moved.total() == 60.0 and [i.report() for i in moved.instruments] and RUNS == []
    # The edges travelled, to the other instances of the same pickle: declared, discovered and
    # recorded ones, within an instance and across.
    moved.instruments[0].update_cached_value("spot", 20.0)
    assert moved.validation_state == {"total": "invalid"}
    states = moved.instruments[0].validation_state
    assert states["value"] == states["report"] == states[("scaled", (("k", 3), ("m", 2)))] == "invalid"
    assert moved.total() == 70.0 and RUNS == ["total", "value"]
    # The original is a store of its own.
    assert book.validation_state == {"total": "valid"} and book.total() == 60.0


def test_a_shallow_copy_shares_values_and_reads_the_same_instances():
    book = warm_book()
    inst = book.instruments[0]
    inst.update_cached_value("spot", [1.0])  # a value object to compare by identity
    twin = copy.copy(inst)
    assert twin.get_cached_value("spot") is inst.get_cached_value("spot")
    assert twin.validation_state == inst.validation_state and RUNS == []
    # The copy is a store of its own: a change of one does not reach the other.
    twin.update_cached_value("spot", [2.0])
    assert inst.get_cached_value("spot") == [1.0]
    # A copied book reads the very instruments the original reads: their changes reach it.
    book_twin = copy.copy(book)
    book.instruments[1].update_cached_value("spot", 5.0)
    assert book_twin.validation_state == {"total": "invalid"}


def test_an_instance_read_from_outside_the_pickle_leaves_its_reader_invalid():
    registry = [Instrument(q) for q in (1, 2)]

    class Reader(CorvaneBase):
        @corvaned(track_runtime_dependencies=True)
        def total(self):
            return sum(i.value() for i in registry)

    global ReaderOfRegistry
    ReaderOfRegistry = Reader
    Reader.__qualname__ = "ReaderOfRegistry"
    reader = Reader()
    reader.total()
    moved = pickle.loads(pickle.dumps(reader))
    # Nothing proves that what it read is unchanged where it arrives: computed again on first use.
    assert moved.validation_state == {"total": "invalid"}
    # The instance read, alone: nothing of its readers goes with it, and it arrives whole.
    alone = pickle.loads(pickle.dumps(registry[0]))
    assert alone.validation_state == registry[0].validation_state and alone.external_dependents == {}


def make_instrument_class(name):
    """A class of its own, named at module level so that pickle finds it, for a test to change."""

    def spot(self):
        RUNS.append("spot")
        return 10.0

    def value(self):
        RUNS.append("value")
        return 2 * self.spot()

    def scaled(self, k, m=2):
        return k * m * self.spot()

    def report(self):
        return f"{self.value()} at {self.spot()}"

    ns = {
        "spot": corvaned()(spot),
        "value": corvaned(track_runtime_dependencies=True)(value),
        "scaled": corvaned(dependencies=["spot"])(scaled),
        "report": automagically_corvaned()(report),
        "__module__": __name__,
    }
    cls = type(name, (CorvaneBase,), ns)
    globals()[name] = cls
    return cls, spot


def other_scaled(self, k):
    return k


other_scaled.__name__ = "scaled"


@pytest.mark.parametrize(
    ("change", "dropped", "invalid"),
    [
        # The code of a method changed: its entries are dropped, what was computed from them
        # (recorded, declared or discovered) arrives invalid.
        pytest.param(lambda cls, spot: setattr(spot, "__code__", (lambda self: 11.0).__code__),
                     "spot", {"value", "scaled", "report"}, id="changed code"),
        # A method gone from the class: likewise.
        pytest.param(lambda cls, spot: delattr(cls, "value"), "value", {"report"}, id="removed method"),
        # A method whose parameters changed: its keys no longer bind.
        pytest.param(lambda cls, spot: setattr(cls, "scaled", corvaned()(other_scaled)),
                     "scaled", set(), id="changed signature"),
    ],
)
@pytest.mark.parametrize("loaded_before", [False, True], ids=["first load", "loaded before the change"])
def test_what_cannot_be_trusted_on_arrival_is_dropped(change, dropped, invalid, loaded_before):
    cls, spot = make_instrument_class(f"Trusted_{dropped}_{len(invalid)}_{loaded_before}")
    inst = cls()
    inst.report()
    inst.scaled(3)
    data = pickle.dumps([inst, inst])
    if loaded_before:
        # What these loads learnt of the pickle's layout must not outlive the change.
        for _ in range(2):
            assert pickle.loads(data)[0].validation_state == inst.validation_state
    change(cls, spot)
    RUNS.clear()
    moved = pickle.loads(data)[0]
    states = moved.validation_state
    assert {k if isinstance(k, str) else k[0] for k in states} == {"spot", "value", "scaled", "report"} - {dropped}
    for key, state in states.items():
        name = key if isinstance(key, str) else key[0]
        assert state == ("invalid" if name in invalid else "valid"), key
    assert RUNS == []


def test_many_instances_of_several_layouts_arrive_each_as_it_left():
    # Instances of one class whose stores look alike share what their pickle says of that
    # layout; here five layouts alternate, with values and states that differ between instances.
    insts = []
    for n in range(60):
        i = Instrument(n)
        i.name = f"instrument {n}"
        layout = n % 5
        if layout >= 1:
            i.value()
        if layout >= 2:
            i.scaled(n % 3)
        if layout == 3:
            i.update_cached_value("spot", float(n))
        if layout == 4:
            i.report()
            i.clear_cached_value("value")
        insts.append(i)
    RUNS.clear()
    for moved in (pickle.loads(pickle.dumps(insts)), pickle.loads(pickle.dumps(insts)), copy.deepcopy(insts)):
        for a, b in zip(insts, moved):
            assert (b.validation_state, b.cached_values, b.dependency_graph) == (
                a.validation_state, a.cached_values, a.dependency_graph)
            assert b.__dict__ == a.__dict__
            assert all(k is sys.intern(k) for k in b.__dict__)
    assert RUNS == []
    # And each follows a change as its original does.
    for a in insts:
        if "spot" in a.validation_state:
            a.update_cached_value("spot", 1.0)
    moved = pickle.loads(pickle.dumps(insts))
    for a, b in zip(insts, moved):
        assert b.validation_state == a.validation_state


class Guarded(CorvaneBase):
    """An attribute kept in the instance's dict under the name of a property that refuses it."""

    def __init__(self, n):
        self.__dict__["label"] = f"n{n}"
        self.n = n

    @property
    def label(self):
        return self.__dict__["label"]

    @label.setter
    def label(self, value):
        raise AssertionError("a state's attribute never goes in through the class's descriptor")

    @corvaned()
    def twice(self):
        return 2 * self.n


def test_attributes_go_into_the_instances_dict_as_pickle_puts_them():
    insts = [Guarded(n) for n in range(4)]
    for i in insts:
        i.twice()
    for moved in (pickle.loads(pickle.dumps(insts)), copy.deepcopy(insts)):
        assert [(m.__dict__, m.label, m.cached_values) for m in moved] == [
            (i.__dict__, i.label, i.cached_values) for i in insts]


class Merging:
    """A key argument whose equality depends on where it is: distinct where it was pickled, one
    value where it arrives."""

    merged = False

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return 0

    def __eq__(self, other):
        return isinstance(other, Merging) and (Merging.merged or self.n == other.n)


class Meeting(CorvaneBase):
    @corvaned()
    def part(self, key):
        return key.n

    @corvaned(track_runtime_dependencies=True)
    def both(self):
        return self.part(Merging(1)) + self.part(Merging(2))


def test_two_keys_that_meet_as_one_on_arrival_are_dropped():
    m = Meeting()
    assert m.both() == 3
    data = pickle.dumps(m)
    Merging.merged = True
    try:
        moved = pickle.loads(data)
        assert moved.validation_state == {"both": "invalid"}
    finally:
        Merging.merged = False


class OwnState(CorvaneBase):
    def __init__(self):
        self.x = 1

    @corvaned()
    def a(self):
        return self.x

    def __getstate__(self):
        return {"x": self.x, "mine": True}

    def __setstate__(self, state):
        self.__dict__.update(state)


class OnlySetState(CorvaneBase):
    seen = []

    def __init__(self):
        self.x = 1

    @corvaned()
    def a(self):
        return self.x

    def __setstate__(self, state):
        OnlySetState.seen.append(state)
        self.__dict__.update(state)


class OwnReduce(OwnState):
    def __reduce__(self):
        return (OwnReduce, ())


def test_the_classs_own_protocol_wins():
    o = OwnState()
    o.a()
    moved = pickle.loads(pickle.dumps(o))
    assert moved.mine and moved.validation_state == {}  # the class's own state, no store
    only = OnlySetState()
    only.a()
    pickle.loads(pickle.dumps(only))
    assert OnlySetState.seen == [{"x": 1}]  # the plain state, never the store's
    assert pickle.loads(pickle.dumps(OwnReduce())).__dict__ == {"x": 1}


def test_an_edge_never_keeps_a_copy_alive():
    book = warm_book()
    moved = pickle.loads(pickle.dumps(book))
    ref = weakref.ref(moved)
    instruments = moved.instruments
    del moved
    assert ref() is None
    instruments[0].update_cached_value("spot", 1.0)  # its reader is gone: nothing to reach


@pytest.mark.parametrize("bad", [("corvane store", {}, b"\x09"), ("corvane store", {}, b"\x01\x07", (), (), {})])
def test_a_damaged_state_is_refused(bad):
    with pytest.raises(ValueError, match="cannot restore the cache of this instance"):
        Instrument.__new__(Instrument).__setstate__(bad)


SUBINTERPRETER_CHILD = r'''
import pickle, sys
import _interpreters
CODE = """
import pickle
import corvane

class C(corvane.CorvaneBase):
    @corvane.corvaned()
    def a(self):
        return 1

import __main__
__main__.C = C
c = C()
c.a()
assert pickle.loads(pickle.dumps(c)).validation_state == {"a": "valid"}
"""
for _ in range(3):
    interp = _interpreters.create("legacy")
    _interpreters.run_string(interp, CODE)
    _interpreters.destroy(interp)
exec(CODE, {"__name__": "__main__"})
print("ok")
'''


def test_pickling_in_subinterpreters_that_come_and_go():
    pytest.importorskip("_interpreters", reason="needs _interpreters to make a legacy subinterpreter")
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", SUBINTERPRETER_CHILD], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr


class Connected(CorvaneBase):
    def __init__(self, path):
        self.path = path

    @corvaned(travels=False)
    def connection(self):
        RUNS.append("connect")
        return object()  # stands for something of this process only

    @corvaned(track_runtime_dependencies=True)
    def rows(self):
        RUNS.append("rows")
        self.connection()
        return [1, 2, 3]

    @corvaned()
    def settings(self):
        return {"path": self.path}


@pytest.mark.parametrize("travel", WAYS[2:])
def test_a_value_that_belongs_to_its_process_stays_behind(travel):
    c = Connected("/tmp/x")
    c.rows()
    c.settings()
    RUNS.clear()
    moved = travel(c)
    # It arrives absent, what was computed from it invalid, and the rest as it was.
    assert moved.validation_state == {"rows": "invalid", "settings": "valid"}
    assert moved.rows() == [1, 2, 3] and RUNS == ["rows", "connect"]
    # Its options travel with its class.
    assert pickle.loads(pickle.dumps(corvaned(travels=False))).__reduce__()[1][-1] is False


def test_pickling_while_threads_change_the_instances():
    import threading

    book = warm_book()
    stop = threading.Event()
    errors = []

    def change(inst):
        n = 0
        while not stop.is_set():
            n += 1
            try:
                inst.update_cached_value("spot", float(n))
                book.total()
            except Exception as e:  # noqa: BLE001 - any error fails the test
                errors.append(e)

    threads = [threading.Thread(target=change, args=(i,)) for i in book.instruments]
    for t in threads:
        t.start()
    try:
        for _ in range(200):
            moved = pickle.loads(pickle.dumps(book))
            # Whatever moment it was taken at, the copy is whole: its total, computed afresh,
            # is its own instruments' sum, and a valid stored total is that sum too.
            expected = sum(i.quantity * i.spot() for i in moved.instruments)
            if moved.is_cached("total", None):
                assert moved.get_cached_value("total") == expected
            assert moved.total() == expected
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert errors == []


class ChangesWhenPickled:
    """Updates an instrument while a pickle is being written: after the book that read it, before
    the instrument itself."""

    def __init__(self, inst):
        self.inst = inst

    def __reduce__(self):
        self.inst.update_cached_value("spot", 99.0)
        self.inst.value()  # valid again, with a value the reader never saw
        return (list, ())


class Ledger(CorvaneBase):
    """Reads instruments it does not hold as attributes: a pickle carries them only where it is
    given them beside the ledger."""

    @corvaned(track_runtime_dependencies=True)
    def total(self):
        return sum(i.value() for i in LEDGER_INSTRUMENTS)


LEDGER_INSTRUMENTS = []


@pytest.mark.parametrize("change_between", [False, True])
def test_an_instance_changed_while_the_pickle_is_written_leaves_its_reader_invalid(change_between):
    LEDGER_INSTRUMENTS[:] = [Instrument(1), Instrument(2)]
    ledger = Ledger()
    ledger.total()
    # The ledger is written first, then (perhaps) a change of an instrument, then the instruments.
    middle = ChangesWhenPickled(LEDGER_INSTRUMENTS[0]) if change_between else None
    moved, _, instruments = pickle.loads(pickle.dumps([ledger, middle, LEDGER_INSTRUMENTS]))
    # Written before the change, its total would be one the instruments it arrived with no longer
    # give: it arrives invalid. Without the change, it arrives valid, joined to them.
    assert moved.validation_state == {"total": "invalid" if change_between else "valid"}
    instruments[1].update_cached_value("spot", 1.0)
    assert moved.validation_state == {"total": "invalid"}


def test_an_entry_valid_beside_an_invalid_one_it_read_elsewhere_arrives_as_it_was():
    # As within one instance: the states travel as they are.
    a = Instrument(1)
    book = Book([a])
    book.total()
    a.clear_cached_value("value")  # the book's total invalid
    book.update_cached_value("total", 0.0)  # and valid again
    moved = pickle.loads(pickle.dumps(book))
    assert moved.validation_state == book.validation_state == {"total": "valid"}
    assert moved.instruments[0].validation_state == a.validation_state
