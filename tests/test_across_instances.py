"""Run-time dependencies between instances: a tracked method that reads a cached method of
another instance depends on that entry as it would on one of its own, and every change that
invalidates the entry reaches the reader, however many instances lie between them."""

import gc
import threading
import time
from collections import Counter

import pytest

from corvane import CorvaneBase, automagically_corvaned, corvaned

from support import run_threads_to_end

WAIT = 10  # seconds; only reached when something is broken


class Node(CorvaneBase):
    """`own` is the node's input (`base`). `total` (tracked) adds to it what each entry of
    `reads` gives, an (instance, method name, arguments...) read in turn; `twice` (tracked)
    reads `total` of the same instance. `during`, once set, runs inside `total` after its reads."""

    def __init__(self, base, reads=()):
        self.base = base
        self.reads = list(reads)
        self.runs = Counter()
        self.during = None

    def fire(self):
        if self.during is not None:
            change, self.during = self.during, None
            change()

    @corvaned(serialisable=True)
    def own(self):
        self.runs["own"] += 1
        return self.base

    @corvaned(track_runtime_dependencies=True)
    def total(self):
        self.runs["total"] += 1
        t = self.own()
        for node, name, *args in self.reads:
            t += getattr(node, name)(*args)
        self.fire()
        return t

    @corvaned(track_runtime_dependencies=True)
    def twice(self):
        self.runs["twice"] += 1
        return 2 * self.total()

    @corvaned(track_runtime_dependencies=True)
    def pick(self, i):
        node, name, *args = self.reads[i]
        return getattr(node, name)(*args)

    @corvaned(use_cache=False)
    def volatile(self):
        self.runs["volatile"] += 1
        return self.base

    @corvaned()
    def scaled(self, k):
        return self.base * k


def as_sets(view):
    """An external_dependencies or external_dependents view with its lists as sets of
    (id of the instance, report key): their order is not part of what they say."""
    assert type(view) is dict
    out = {}
    for key, entries in view.items():
        assert type(entries) is list and entries, (key, entries)
        pairs = {(id(inst), other_key) for inst, other_key in entries}
        assert len(pairs) == len(entries), ("an entry listed twice", key, entries)
        out[key] = pairs
    return out


def in_thread(fn):
    """Runs `fn` on a thread of its own and waits for it; what it raised is raised here."""
    errors = []

    def run():
        try:
            fn()
        except BaseException as e:  # noqa: BLE001 - raised again by the caller's thread
            errors.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join(WAIT)
    assert not t.is_alive(), "the change never returned"
    if errors:
        raise errors[0]


# --- each change that reaches the entry read, made before the reader runs or while it runs -----


def world():
    """d reads a.total; a.total reads b.total and a.twice reads a.total; b.total reads c.own."""
    c = Node(100)
    b = Node(10, reads=[(c, "own")])
    a = Node(1, reads=[(b, "total")])
    d = Node(1000, reads=[(a, "total")])
    return a, b, c, d


def new_base(node, base):
    node.base = base


# change, b.total's state after it, a.total's value after it, runs when d.total() and a.twice()
# are called after it (b.total, b.own, c.own; a.total, a.twice and d.total run once each)
CHANGES = {
    "update of the entry read": (
        lambda a, b, c: b.update_cached_value("total", 50), "valid", 51, (0, 0, 0),
    ),
    "update of what the entry read": (
        lambda a, b, c: (new_base(b, 20), b.update_cached_value("own", 20)), "invalid", 121, (1, 0, 0),
    ),
    "clear of the entry read": (
        lambda a, b, c: b.clear_cached_value("total"), "invalid", 111, (1, 0, 0),
    ),
    "clear of what the entry read": (
        lambda a, b, c: (new_base(b, 20), b.clear_cached_value("own")), "invalid", 121, (1, 1, 0),
    ),
    "clear_cache of the instance read": (
        lambda a, b, c: (new_base(b, 20), b.clear_cache()), "invalid", 121, (1, 1, 0),
    ),
    "load of the instance read": (
        lambda a, b, c: b.load_cache({"own": 20}), "invalid", 121, (1, 0, 0),
    ),
    "update on a third instance": (
        lambda a, b, c: (new_base(c, 200), c.update_cached_value("own", 200)), "invalid", 211, (1, 0, 0),
    ),
    "clear_cache of a third instance": (
        lambda a, b, c: (new_base(c, 200), c.clear_cache()), "invalid", 211, (1, 0, 1),
    ),
}


def change_after(a, b, c, d, change):
    assert d.total() == 1111 and a.twice() == 222
    change(a, b, c)


def change_after_on_another_thread(a, b, c, d, change):
    assert d.total() == 1111 and a.twice() == 222
    in_thread(lambda: change(a, b, c))


def change_during_on_the_same_thread(a, b, c, d, change):
    # a.total has read b.total when the change is made: it returns what it computed, 111.
    a.during = lambda: change(a, b, c)
    assert d.total() == 1111
    assert a.during is None, "the change did not run"


def change_during_on_another_thread(a, b, c, d, change):
    started, release = threading.Event(), threading.Event()
    changed = []

    def block():
        started.set()
        assert release.wait(WAIT), "the change on the other thread never returned"

    def other():
        try:
            assert started.wait(WAIT)
            change(a, b, c)
            changed.append("returned while a.total ran")
        finally:
            release.set()

    a.during = block
    t = threading.Thread(target=other)
    t.start()
    try:
        assert d.total() == 1111
    finally:
        release.set()
        t.join(WAIT)
    assert not t.is_alive()
    assert changed == ["returned while a.total ran"]


TIMINGS = {
    "after": change_after,
    "after, on another thread": change_after_on_another_thread,
    "while the reader runs, on the same thread": change_during_on_the_same_thread,
    "while the reader runs, on another thread": change_during_on_another_thread,
}


@pytest.mark.parametrize("timing", TIMINGS.values(), ids=TIMINGS.keys())
@pytest.mark.parametrize("case", CHANGES.values(), ids=CHANGES.keys())
def test_a_change_on_the_instance_read_reaches_every_reader(case, timing):
    change, b_state, a_value, (b_total, b_own, c_own) = case
    a, b, c, d = world()
    timing(a, b, c, d, change)

    # Nothing computed from the old value is served, here or on the instance reading a.
    states = {**a.validation_state, **{("d", k): s for k, s in d.validation_state.items()}}
    for key in ("total", "twice", ("d", "total")):
        assert states.get(key, "invalid") == "invalid", (key, states)
    assert not a.is_cached("total", None) and a.get_cached_value("total") is None
    assert b.validation_state["total"] == b_state

    nodes = (a, b, c, d)
    before = [Counter(n.runs) for n in nodes]
    assert d.total() == 1000 + a_value
    assert a.twice() == 2 * a_value
    runs = [n.runs - old for n, old in zip(nodes, before)]
    assert runs == [
        Counter(total=1, twice=1), Counter(total=b_total, own=b_own), Counter(own=c_own), Counter(total=1),
    ]
    for node in (a, d):
        assert set(node.validation_state.values()) == {"valid"}, node.validation_state
    # Stored and served from now on.
    after = [Counter(n.runs) for n in nodes]
    assert d.total() == 1000 + a_value and a.twice() == 2 * a_value
    assert [n.runs for n in nodes] == after


@pytest.mark.parametrize("warm", [False, True], ids=["a miss of the entry read", "a hit of the entry read"])
def test_the_read_is_recorded_before_the_entry_runs_and_on_a_hit(warm):
    b = Node(10)
    a = Node(1, reads=[(b, "total")])
    seen = []
    if warm:
        assert b.total() == 10
    else:
        b.during = lambda: seen.append(as_sets(b.external_dependents))
    assert a.total() == 11
    assert b.runs["total"] == 1
    # A miss's body already finds the reader among its dependents.
    assert seen == ([] if warm else [{"total": {(id(a), "total")}}])
    assert as_sets(a.external_dependencies) == {"total": {(id(b), "total")}}
    b.base = 20
    b.update_cached_value("own", 20)
    assert a.validation_state["total"] == "invalid"
    assert a.total() == 21 and a.runs["total"] == 2


# --- how the reader reaches the other instance -----------------------------------------------


def read_own(node):
    return node.own()


class Plain:
    """No CorvaneBase: a method of it in between."""

    def __init__(self, node):
        self.node = node

    def value(self):
        return self.node.own()


class Relay(CorvaneBase):
    """An untracked cached method of a third instance between the reader and the source."""

    def __init__(self, src):
        self.src = src

    @corvaned()
    def relay(self):
        return self.src.own()


class Via(CorvaneBase):
    """Each method reads src.own() in its own way; `runs` counts each body."""

    def __init__(self, src):
        self.src = src
        self.relayed = Relay(src)
        self.runs = Counter()

    def plain(self):
        return self.src.own()

    @corvaned()
    def own(self):
        return 0

    @corvaned(track_runtime_dependencies=True)
    def direct(self):
        self.runs["direct"] += 1
        return self.src.own()

    @corvaned(track_runtime_dependencies=True)
    def function(self):
        self.runs["function"] += 1
        return read_own(self.src)

    @corvaned(track_runtime_dependencies=True)
    def own_plain_method(self):
        self.runs["own_plain_method"] += 1
        return self.plain()

    @corvaned(track_runtime_dependencies=True)
    def generator(self):
        self.runs["generator"] += 1
        return sum(s.own() for s in [self.src])

    @corvaned(track_runtime_dependencies=True)
    def other_object(self):
        self.runs["other_object"] += 1
        return Plain(self.src).value()

    @automagically_corvaned()
    def automagic(self):
        self.runs["automagic"] += 1
        return self.src.own()

    @corvaned()
    def untracked(self):
        self.runs["untracked"] += 1
        return self.src.own()

    @automagically_corvaned(track_runtime_dependencies=False)
    def automagic_untracked(self):
        self.runs["automagic_untracked"] += 1
        return self.src.own()

    @corvaned(dependencies=["own"])
    def declared(self):
        # "own" names this instance's own entry, never src's.
        self.runs["declared"] += 1
        return self.own() + self.src.own()

    @corvaned(track_runtime_dependencies=True)
    def through_untracked_relay(self):
        self.runs["through_untracked_relay"] += 1
        return self.relayed.relay()


# method, whether the reader follows src, what the reader's entry depends on elsewhere
ROUTES = {
    "direct": ("direct", True, "src"),
    "a plain function in between": ("function", True, "src"),
    "a plain method of the reader in between": ("own_plain_method", True, "src"),
    "a generator in between": ("generator", True, "src"),
    "a method of a plain object in between": ("other_object", True, "src"),
    "automagically_corvaned tracks by default": ("automagic", True, "src"),
    "an untracked reader records nothing": ("untracked", False, None),
    "an automagically_corvaned reader without tracking records nothing": ("automagic_untracked", False, None),
    "a declared dependency names the reader's own entry": ("declared", False, None),
    "an untracked cached method in between is the one that reads": ("through_untracked_relay", False, "relay"),
}


@pytest.mark.parametrize("route", ROUTES.values(), ids=ROUTES.keys())
def test_what_a_reader_records_depends_on_its_tracking_not_on_the_code_in_between(route):
    name, follows, depends_on = route
    src = Node(10)
    via = Via(src)
    assert getattr(via, name)() == 10
    expected = {
        None: {},
        "src": {name: {(id(src), "own")}},
        "relay": {name: {(id(via.relayed), "relay")}},
    }[depends_on]
    assert as_sets(via.external_dependencies) == expected
    assert as_sets(src.external_dependents) == ({"own": {(id(via), name)}} if depends_on == "src" else {})
    assert via.relayed.external_dependencies == {}

    src.base = 20
    src.update_cached_value("own", 20)
    assert via.validation_state[name] == ("invalid" if follows else "valid")
    # Without an edge the reader keeps its value, as it always has.
    assert getattr(via, name)() == (20 if follows else 10)
    assert via.runs[name] == (2 if follows else 1)
    if name == "declared":
        via.update_cached_value("own", 5)
        assert via.validation_state["declared"] == "invalid"
        assert via.declared() == 25


# --- how a reader's entry settles -------------------------------------------------------------


def read_volatile():
    b = Node(10)
    return [(b, "volatile")], (b, "volatile"), 10


def read_computed_from_volatile():
    c = Node(5)
    b = Node(10, reads=[(c, "volatile")])
    return [(b, "total")], (b, "total"), 15


def read_overtaken():
    c = Node(5)
    b = Node(10, reads=[(c, "own")])
    # b.total is overtaken while it runs under a.total: it ends invalid, and so does a.total.
    b.during = lambda: (new_base(c, 50), c.update_cached_value("own", 50))
    return [(b, "total")], (b, "total"), 15


# scenario, the reader's state after its first call, its value on the next call, whether the
# next call runs its body again after that (b's body too)
SETTLES = {
    "the entry read has no cache": (read_volatile, "permanently invalid", 10, True),
    "the entry read is computed from one with no cache": (read_computed_from_volatile, "permanently invalid", 15, True),
    "the entry read was overtaken while it ran": (read_overtaken, "invalid", 60, False),
}


@pytest.mark.parametrize("case", SETTLES.values(), ids=SETTLES.keys())
def test_the_reader_settles_as_the_entry_it_read_ended(case):
    scenario, state, following, always_runs = case
    reads, (source, key), first = scenario()
    a = Node(1, reads=reads)
    assert a.total() == 1 + first
    assert a.validation_state["total"] == state
    assert as_sets(a.external_dependencies) == {"total": {(id(source), key)}}
    assert a.total() == 1 + following
    assert a.runs["total"] == 2
    a.total()
    assert a.runs["total"] == (3 if always_runs else 2)
    if not always_runs:
        assert a.validation_state["total"] == "valid"


# --- shapes of edges between instances --------------------------------------------------------


def test_a_long_chain_of_instances_follows_its_last_link():
    n = 150
    nodes = [Node(n - 1)]
    for i in range(n - 2, -1, -1):
        nodes.insert(0, Node(i, reads=[(nodes[0], "total")]))
    head, tail = nodes[0], nodes[-1]
    assert head.total() == sum(range(n))
    tail.base = 1000
    tail.update_cached_value("own", 1000)
    assert [node.validation_state["total"] for node in nodes] == ["invalid"] * n
    assert head.total() == sum(range(n)) - (n - 1) + 1000
    assert [node.runs["total"] for node in nodes] == [2] * n
    assert [node.validation_state["total"] for node in nodes] == ["valid"] * n


def test_a_diamond_across_instances_runs_the_shared_entry_once():
    base = Node(1000)
    left = Node(10, reads=[(base, "total")])
    right = Node(100, reads=[(base, "total")])
    top = Node(1, reads=[(left, "total"), (right, "total")])
    assert top.total() == 2111
    base.base = 2000
    base.update_cached_value("own", 2000)
    for node in (base, left, right, top):
        assert node.validation_state["total"] == "invalid"
    assert top.total() == 4111
    assert [node.runs["total"] for node in (base, left, right, top)] == [2, 2, 2, 2]
    assert base.runs["own"] == 1
    assert as_sets(base.external_dependents) == {"total": {(id(left), "total"), (id(right), "total")}}


def test_two_instances_reading_each_other():
    a = Node(1)
    b = Node(10, reads=[(a, "own")])
    a.reads = [(b, "own")]
    a_twice = Node(0, reads=[(a, "twice")])  # a.twice reads a.total: a third instance on top
    assert a.total() == 11 and b.total() == 11 and a_twice.total() == 22
    a.base = 2
    a.update_cached_value("own", 2)
    assert a.validation_state == {"own": "valid", "total": "invalid", "twice": "invalid"}
    assert b.validation_state == {"own": "valid", "total": "invalid"}
    assert a_twice.validation_state["total"] == "invalid"
    b.base = 20
    b.update_cached_value("own", 20)
    assert (a.total(), b.total(), a_twice.total()) == (22, 22, 44)
    assert (a.runs["total"], b.runs["total"], a_twice.runs["total"]) == (2, 2, 2)
    assert a.runs["own"] == b.runs["own"] == 1
    assert set(a.validation_state.values()) == set(b.validation_state.values()) == {"valid"}


@pytest.mark.parametrize("on_thread", [False, True], ids=["on the same thread", "on another thread"])
def test_a_cycle_of_entries_across_instances_ends_and_is_never_served_stale(on_thread):
    """a.total and b.total each come to depend on the other, through reads at different times;
    every change that reaches one reaches the other, and the walk ends."""
    a, b = Node(1), Node(10)
    b.reads = [(a, "total")]
    assert b.total() == 11  # b.total depends on a.total
    a.reads, b.reads = [(b, "total")], []
    a.base = 2
    a.update_cached_value("own", 2)
    assert a.total() == 12  # and a.total on b.total
    changes = [
        lambda: (new_base(b, 30), b.update_cached_value("own", 30)),
        lambda: (new_base(a, 3), a.clear_cache()),
        lambda: (new_base(b, 40), b.load_cache({"own": 40})),
    ]
    expected = [32, 33, 43]
    for change, value in zip(changes, expected):
        runs = (a.runs["total"], b.runs["total"])
        if on_thread:
            in_thread(change)
        else:
            change()
        assert a.validation_state["total"] != "valid" and b.validation_state["total"] != "valid"
        assert a.total() == value
        assert b.total() == value - a.base
        assert a.runs["total"] > runs[0] and b.runs["total"] > runs[1]


# --- lifetimes ----------------------------------------------------------------------------------

FREED = []


class Mortal(Node):
    """Logs its `tag` when freed."""

    tag = None

    def __del__(self):
        FREED.append(self.tag)


class SlottedMortal(CorvaneBase):
    """As Mortal, with slots and so no weak references."""

    __slots__ = ("base", "reads", "runs", "tag")

    def __init__(self, base, reads=()):
        self.base, self.reads, self.runs, self.tag = base, list(reads), Counter(), None

    @corvaned()
    def own(self):
        return self.base

    @corvaned(track_runtime_dependencies=True)
    def total(self):
        self.runs["total"] += 1
        return self.own() + sum(getattr(node, name)() for node, name in self.reads)

    def __del__(self):
        FREED.append(self.tag)


MORTALS = pytest.mark.parametrize("cls", [Mortal, SlottedMortal], ids=["with a dict", "with slots"])

SOURCE_CHANGES = {
    "update": lambda b: b.update_cached_value("own", 7),
    "clear": lambda b: b.clear_cached_value("total"),
    "clear_cache": lambda b: b.clear_cache(),
    "load": lambda b: b.load_cache({"own": 7}),
}


@MORTALS
@pytest.mark.parametrize("change", SOURCE_CHANGES.values(), ids=SOURCE_CHANGES.keys())
def test_a_freed_reader_is_not_kept_alive_and_a_change_after_it_is_harmless(cls, change):
    FREED.clear()
    b = Node(5)
    a = cls(1, reads=[(b, "total")])
    a.tag = "reader"
    assert a.total() == 6
    assert as_sets(b.external_dependents) == {"total": {(id(a), "total")}}
    del a
    gc.collect()
    assert "reader" in FREED, "the edge kept the reader alive"
    # New readers of nothing, perhaps where the freed one was: no change of b reaches them.
    others = [cls(i) for i in range(20)]
    for i, other in enumerate(others):
        assert other.total() == i
    change(b)
    assert b.external_dependents == {}
    b.base = 8
    b.clear_cache()
    assert b.total() == 8
    assert [o.validation_state["total"] for o in others] == ["valid"] * len(others)
    assert [o.runs["total"] for o in others] == [1] * len(others)


@MORTALS
def test_a_freed_source_leaves_its_reader_valid(cls):
    FREED.clear()
    b = cls(5)
    b.tag = "source"
    a = Node(1, reads=[(b, "total")])
    assert a.total() == 6
    assert as_sets(a.external_dependencies) == {"total": {(id(b), "total")}}
    a.reads = []
    del b
    gc.collect()
    assert "source" in FREED, "the edge kept the source alive"
    assert a.total() == 6 and a.runs["total"] == 1
    assert a.validation_state == {"own": "valid", "total": "valid"}
    assert a.external_dependencies == {}
    a.base = 2
    a.update_cached_value("own", 2)
    assert a.total() == 2


# --- the two views of edges between instances -------------------------------------------------

SCALED = ("scaled", (("k", 2),))
PICK0 = ("pick", (("i", 0),))


def test_the_views_of_edges_between_instances_and_the_views_that_stay_as_they_were():
    b, c = Node(10), Node(3)
    a1 = Node(1, reads=[(b, "total"), (c, "scaled", 2)])
    a2 = Node(2, reads=[(b, "total")])
    assert a1.total() == 17 and a2.total() == 12 and a2.pick(0) == 10

    assert as_sets(a1.external_dependencies) == {"total": {(id(b), "total"), (id(c), SCALED)}}
    assert as_sets(a2.external_dependencies) == {"total": {(id(b), "total")}, PICK0: {(id(b), "total")}}
    assert as_sets(b.external_dependents) == {"total": {(id(a1), "total"), (id(a2), "total"), (id(a2), PICK0)}}
    assert as_sets(c.external_dependents) == {SCALED: {(id(a1), "total")}}
    for view in (a1.external_dependents, b.external_dependencies, c.external_dependencies):
        assert view == {}
    # The instances themselves, and the report keys as the other views write them.
    entries = [e for e in a1.external_dependencies["total"] if e[0] is c]
    assert entries == [(c, SCALED)] and type(entries[0]) is tuple
    with pytest.raises(AttributeError):
        a1.external_dependencies = {}
    with pytest.raises(AttributeError):
        b.external_dependents = {}

    # Each instance's own views show its own entries only, as before.
    assert a1.validation_state == {"own": "valid", "total": "valid"}
    assert a1.dependency_graph == {"own": {"total"}, "total": set()}
    assert a1.cached_values == {"own": 1, "total": 17}
    assert b.dependency_graph == {"own": {"total"}, "total": set()}
    assert c.dependency_graph == {SCALED: set()} and c.cached_values == {SCALED: 6}
    assert a2.dependency_graph == {"own": {"total"}, "total": set(), PICK0: set()}


# --- threads --------------------------------------------------------------------------------------


class Instrument(CorvaneBase):
    def __init__(self, qty):
        self.qty = qty
        self.px = 0

    @corvaned()
    def price(self):
        return self.px

    @corvaned(track_runtime_dependencies=True)
    def value(self):
        p = self.price()
        time.sleep(0)  # lets a writer in between the read and the end of the computation
        return self.qty * p


class Book(CorvaneBase):
    def __init__(self, instruments):
        self.instruments = instruments

    @corvaned(track_runtime_dependencies=True)
    def total(self):
        return sum(i.value() for i in self.instruments)


def test_writers_updating_instruments_while_readers_read_the_book():
    n, writers, readers = 40, 3, 4
    instruments = [Instrument(q + 1) for q in range(n)]
    book = Book(instruments)
    assert book.total() == 0
    started, done = [0] * n, [0] * n  # per instrument: the price being set, the price set
    stop = threading.Event()
    errors, stale, reads = [], [], [0]

    def weighted(prices):
        return sum(i.qty * p for i, p in zip(instruments, prices))

    def writer(w):
        # Each writer has instruments of its own, whose prices only go up.
        try:
            k = 0
            while not stop.is_set():
                k += 1
                i = w + writers * (k % (n // writers))
                started[i] = k
                instruments[i].px = k
                instruments[i].update_cached_value("price", k)
                done[i] = k
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append(repr(e))

    def reader():
        try:
            while not stop.is_set():
                low = weighted(done)
                got = book.total()
                high = weighted(started)
                # Every update that returned before the call is in the total; none not yet
                # begun after it is.
                if not low <= got <= high:
                    stale.append((low, got, high))
                reads[0] += 1
        except BaseException as e:  # noqa: BLE001
            errors.append(repr(e))

    targets = [(writer, (w,)) for w in range(writers)] + [(reader, ()) for _ in range(readers)]
    alive = run_threads_to_end(targets, join_timeout=30, seconds=1.5, stop=stop)
    assert alive == [], "threads that never finished"
    assert errors == []
    assert stale == []
    assert reads[0] > 0 and sum(done) > 0
    truth = weighted(i.px for i in instruments)
    if book.is_cached("total", None):
        assert book.get_cached_value("total") == truth
    assert book.total() == truth


class Mutual(CorvaneBase):
    """total reads the other's own; across reads the other's total, which reads this one's own."""

    def __init__(self):
        self.base = 0
        self.other = None

    @corvaned()
    def own(self):
        return self.base

    @corvaned(track_runtime_dependencies=True)
    def total(self):
        return self.own() + self.other.own()

    @corvaned(track_runtime_dependencies=True)
    def across(self):
        return self.other.total() * 10


def test_two_threads_changing_two_instances_that_read_each_other_end():
    pair = [Mutual(), Mutual()]
    pair[0].other, pair[1].other = pair[1], pair[0]
    stop = threading.Event()
    errors = []

    def worker(k):
        mine, other = pair[k], pair[1 - k]
        try:
            n = 0
            while not stop.is_set():
                n += 1
                mine.base = n
                mine.own()
                mine.update_cached_value("own", n)
                mine.across()
                other.across()
                if n % 17 == k:
                    mine.clear_cache()
                other.total()
        except BaseException as e:  # noqa: BLE001
            errors.append(repr(e))

    alive = run_threads_to_end([(worker, (k,)) for k in range(2)], join_timeout=30, seconds=1.5, stop=stop)
    assert alive == [], "deadlocked"
    assert errors == []
    for step in range(3):
        expected = pair[0].base + pair[1].base
        for inst in pair:
            for name, value in (("total", expected), ("across", expected * 10)):
                if inst.is_cached(name, None):
                    assert inst.get_cached_value(name) == value, (step, name)
            assert inst.total() == expected and inst.across() == expected * 10
        # One more change of each, on this thread, with every entry computed.
        changed = pair[step % 2]
        changed.base += 1
        changed.update_cached_value("own", changed.base)


def test_a_change_goes_through_an_invalid_entry_to_a_valid_one_beyond_it():
    # As a walk within one instance does: A's entry, made valid again by an update while the B
    # entry it read stays invalid, still hears of a change of C that reaches it through B.
    class C(CorvaneBase):
        @corvaned()
        def c(self):
            return 1

    class B(CorvaneBase):
        def __init__(self, c):
            self.other = c

        @corvaned(track_runtime_dependencies=True)
        def b(self):
            return self.other.c() + 1

    class A(CorvaneBase):
        def __init__(self, b):
            self.other = b

        @corvaned(track_runtime_dependencies=True)
        def a(self):
            return self.other.b() + 1

    for change in ("clear_cache", "clear_cached_value", "update_cached_value"):
        c = C()
        b = B(c)
        a = A(b)
        assert a.a() == 3
        c.clear_cache()
        assert (a.validation_state, b.validation_state) == ({"a": "invalid"}, {"b": "invalid"})
        a.update_cached_value("a", 30)
        assert a.validation_state == {"a": "valid"}
        c.c()  # valid again; b stays invalid
        if change == "clear_cache":
            c.clear_cache()
        elif change == "clear_cached_value":
            c.clear_cached_value("c")
        else:
            c.update_cached_value("c", 5)
        assert a.validation_state == {"a": "invalid"}, change
