"""Cycles through the store: an instance whose cached values, call keys or report keys refer back
to it is freed by the cycle collector once nothing else holds it, and collecting it never lets a
finalizer meet a store in pieces."""

import gc
import os
import subprocess
import sys
import sysconfig
import textwrap
import threading
import weakref

import pytest

from corvane import CorvaneBase, corvaned

from support import child_env, run_threads_to_end

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


class Ref:
    """A plain object pointing at an instance (a child whose parent it is, a value's owner)."""

    def __init__(self, target):
        self.target = target


class Cached(CorvaneBase):
    """The cached methods; the subclasses below give it a __dict__, or slots alone."""

    __slots__ = ()

    @corvaned()
    def me(self):
        return Ref(self)

    @corvaned()
    def weight(self, child):
        return 2

    @corvaned(track_runtime_dependencies=True)
    def heavier(self, child):
        return self.weight(child) + 1

    @corvaned()
    def pair(self, child, scale):  # a key of two arguments
        return scale

    @corvaned()
    def total(this):  # a first parameter not named self is the key's argument
        return 3

    @corvaned()
    def plain(self):
        return 1

    @corvaned()
    def made(self, factory):
        return factory()


class WithDict(Cached):
    pass


class Slotted(Cached):
    __slots__ = ("__weakref__", "link")


def value_refers_back(o):
    o.me()


def key_refers_back(o):
    o.weight(Ref(o))


def two_argument_key_refers_back(o):
    o.pair(Ref(o), 3)


def instance_in_its_own_key(o):
    o.total()


def reported_key_refers_back(o):
    # The value cleared: only the key, and the report tuple built from it, point back. (A key
    # that something still depends on stays when its value goes.)
    child = Ref(o)
    o.heavier(child)
    assert len(o.cached_values) == 2
    assert len(o.validation_state) == 2
    o.clear_cached_value("weight", child=child)
    assert len(o.cached_values) == 1
    assert len(o.validation_state) == 2


def attribute_without_a_store(o):
    o.link = Ref(o)


def attribute_beside_a_store(o):
    o.plain()
    o.link = Ref(o)


CYCLES = [value_refers_back, key_refers_back, two_argument_key_refers_back, instance_in_its_own_key,
          reported_key_refers_back, attribute_without_a_store, attribute_beside_a_store]


@pytest.fixture(autouse=True)
def quiet_collector():
    """No collection but the test's own, so that a cycle found only by the test's counts."""
    gc.collect()
    gc.disable()
    yield
    gc.enable()


@pytest.mark.parametrize("cls", [WithDict, Slotted])
@pytest.mark.parametrize("make_cycle", CYCLES)
def test_an_instance_in_a_cycle_is_freed(cls, make_cycle):
    o = cls()
    make_cycle(o)
    ref = weakref.ref(o)
    del o
    assert ref() is not None  # only the collector can free it
    gc.collect()
    assert ref() is None


def test_a_class_that_holds_its_instance_is_freed():
    class Local(WithDict):
        pass

    Local.instance = Local()
    Local.instance.me()
    ref = weakref.ref(Local)
    del Local
    gc.collect()
    assert ref() is None


def annotated_method():
    # The method's __annotate__ reads the class body's namespace, which holds the decorator.
    class Local(CorvaneBase):
        @corvaned()
        def m(self, x: int) -> int:
            return x

    return Local


def method_using_super():
    # The function's __class__ cell holds the class.
    class Local(WithDict):
        @corvaned()
        def m(self, x):
            return super().plain() + x

    return Local


def decorator_attribute():
    class Local(CorvaneBase):
        @corvaned()
        def m(self, x):
            return x

    Local.__dict__["m"].owner = Local
    return Local


@pytest.mark.skipif(FREE_THREADED, reason="decorators are immortal with the GIL off, and keep what they hold")
@pytest.mark.parametrize("make", [annotated_method, method_using_super, decorator_attribute],
                         ids=lambda f: f.__name__)
def test_a_class_that_its_decorator_leads_back_to_is_freed(make):
    cls = make()
    assert cls().m(1) in (1, 2)
    refs = weakref.ref(cls), weakref.ref(cls.__dict__["m"].__wrapped__)
    del cls
    gc.collect()
    assert [r() for r in refs] == [None, None]


class Instrument(CorvaneBase):
    __slots__ = ("__weakref__", "book", "n")

    def __init__(self, book, n):
        self.book, self.n = book, n

    @corvaned()
    def price(self):
        return float(self.n)


class Book(CorvaneBase):
    def __init__(self, size):
        self.size = size

    @corvaned()
    def members(self):
        return tuple(Instrument(self, n) for n in range(self.size))

    @corvaned(track_runtime_dependencies=True)
    def total(self):
        return sum(m.price() for m in self.members())


def test_a_book_whose_members_point_back_is_freed_with_them():
    book = Book(50)
    assert book.total() == sum(range(50))
    refs = [weakref.ref(book)] + [weakref.ref(m) for m in book.members()]
    del book
    gc.collect()
    assert [r for r in refs if r() is not None] == []


class Owned:
    """A value whose finalizer uses its owner, the instance whose store holds it."""

    def __init__(self, owner, action, log):
        self.owner, self.action, self.log = owner, action, log

    def __del__(self):
        try:
            self.log.append(self.action(self.owner))
        except Exception as e:  # a finalizer's exception would only be printed
            self.log.append(e)


class Finalizing(CorvaneBase):
    def __init__(self, action, log):
        self.action, self.log = action, log

    @corvaned()
    def value(self):
        return Owned(self, self.action, self.log)

    @corvaned(track_runtime_dependencies=True)
    def derived(self):
        return self.value() is not None

    @corvaned()
    def other(self, k):
        return k


class Noted:
    """A key and value made by a finalizer during collection: released when the store is
    cleared, its own finalizer runs there."""

    def __init__(self, log):
        self.log = log

    def __del__(self):
        self.log.append("noted")


# What the finalizer of a value does with its owner, and the log that collecting them leaves.
FINALIZER_USES = {
    "hit": (lambda o: type(o.value()).__name__, ["Owned"]),
    "new entry": (lambda o: o.other(7), [7]),
    "report": (lambda o: sorted(o.validation_state.items()), [[("derived", "valid"), ("value", "valid")]]),
    "update": (lambda o: o.update_cached_value("value", 0) or o.validation_state["derived"], ["invalid"]),
    "clear": (lambda o: o.clear_cache() or o.cached_values, [{}]),
    "collect": (lambda o: gc.collect() >= 0, [True]),
    "entry with a finalizer": (lambda o: o.other(Noted(o.log)) and "stored", ["stored", "noted"]),
}


@pytest.mark.parametrize("use", FINALIZER_USES.values(), ids=FINALIZER_USES.keys())
def test_a_finalizer_that_uses_the_instance_during_collection(use):
    action, expected = use
    log = []
    o = Finalizing(action, log)
    assert o.derived()
    ref = weakref.ref(o)
    del o
    gc.collect()
    assert ref() is None
    assert log == expected


class CollectingKey:
    """A key argument whose equality test runs a collection: it runs while the store is held."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return self.n

    def __eq__(self, other):
        gc.collect()
        return isinstance(other, CollectingKey) and other.n == self.n


class CollectingValue:
    """A value whose finalizer runs a collection: its release runs while the store is held."""

    def __del__(self):
        gc.collect()


@pytest.mark.parametrize("step", ["lookup", "release"])
def test_a_collection_inside_a_step_of_the_store(step):
    o = WithDict()
    o.me()
    o.weight(CollectingKey(1))
    o.made(CollectingValue)
    doomed = WithDict()
    doomed.me()
    ref = weakref.ref(doomed)
    del doomed
    if step == "lookup":
        assert o.weight(CollectingKey(1)) == 2  # found by the key's __eq__
    else:
        o.clear_cache()  # releases the values, the finalizer's among them
    assert ref() is None  # collected meanwhile
    # The store the collection saw is whole (a clear forgets the keys it left invalid).
    assert len(o.validation_state) == (3 if step == "lookup" else 0)
    assert o.me().target is o


def test_collections_while_threads_use_instances():
    """Threads make, use and drop instances in cycles, and share one (whose lookups may run a
    collection themselves), while another thread collects over and over."""
    shared = WithDict()
    stop = threading.Event()
    refs, errors = [], []

    def worker(t):
        try:
            i = 0
            while not stop.is_set() or i < 50:
                o = (WithDict if i % 2 else Slotted)()
                o.me()
                o.weight(Ref(o))
                o.pair(Ref(shared), i)
                assert o.me().target is o
                assert shared.weight(i % 7) == 2 and shared.me().target is shared
                if i % 10 == t:
                    assert shared.weight(CollectingKey(t)) == 2
                    shared.clear_cache()
                refs.append(weakref.ref(o))
                i += 1
        except BaseException as e:
            errors.append(e)

    def collector():
        for _ in range(20):
            gc.collect()
        stop.set()

    assert run_threads_to_end([(worker, (t,)) for t in range(4)] + [(collector, ())]) == []
    assert errors == []
    del shared
    gc.collect()
    assert len(refs) >= 4 * 50
    assert [r for r in refs if r() is not None] == []


def test_memory_stays_flat_over_books_made_and_dropped():
    """100 books of 10,000 members that point back to them, each member with a cached value,
    made and dropped, collecting after each: traced memory after every round from the eleventh
    on, and the resident size over the last ten rounds, stay within 5 % of what they were after
    the tenth (a book left behind would add megabytes a round)."""
    code = """
        import gc, os, sys, tracemalloc
        from corvane import CorvaneBase, corvaned

        class Member(CorvaneBase):
            def __init__(self, book, n):
                self.book, self.n = book, n

            @corvaned()
            def price(self):
                return self.n * 0.5

        class Book(CorvaneBase):
            @corvaned()
            def members(self):
                return [Member(self, n) for n in range(10_000)]

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        rss = {}
        for round in range(1, 101):
            book = Book()
            for m in book.members():
                m.price()
            del book, m
            gc.collect()
            traced = tracemalloc.get_traced_memory()[0]
            rss[round] = resident()
            if round == 10:
                traced0 = traced
            elif round > 10 and traced > traced0 * 1.05:
                sys.exit(f"round {round}: traced {traced0} -> {traced} bytes")
        # The highest of ten rounds on each side: the free-threaded build's allocator gives freed
        # pages back to the system after a delay, so one reading may or may not still count them.
        early, late = max(rss[r] for r in range(11, 21)), max(rss[r] for r in range(91, 101))
        if sys.argv[1] == "resident" and late > early * 1.05:
            sys.exit(f"resident {early} -> {late} bytes")
        print(traced0, traced, early, late)
    """
    # Traced from the interpreter's start, so that the 5 % are of all it holds, not of what the
    # rounds leave behind alone. AddressSanitizer keeps freed memory aside for a while, so there
    # the resident size grows whatever is freed.
    resident = "resident" if "asan" not in os.environ.get("LD_PRELOAD", "") else "traced only"
    proc = subprocess.run([sys.executable, "-X", "tracemalloc", "-c", textwrap.dedent(code), resident],
                          env=child_env(), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
