"""Reference and memory-block leak checks, run on a debug interpreter (python3.14d).

Each scenario builds what it needs, exercises it and drops it. It is run a few times to warm up
(imports, caches, interned strings), then for several rounds, each of which runs it INNER times
and measures the change of sys.gettotalrefcount() and sys.getallocatedblocks() across the round,
with the cyclic collector and the interpreter's internal caches cleared on both sides. A leak of
even one reference per run shows as a steady delta of at least INNER per round.

On an interpreter without sys.gettotalrefcount (a release build) the module is skipped.
"""

import functools
import gc
import linecache
import sys
import warnings

import pytest

from corvane import CorvaneBase, automagically_corvaned, corvaned

pytestmark = pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter with sys.gettotalrefcount"
)

WARMUP = 4
ROUNDS = 6
INNER = 5


def _clear():
    clear = getattr(sys, "_clear_internal_caches", None) or getattr(sys, "_clear_type_cache", None)
    if clear is not None:
        clear()
    linecache.clearcache()
    gc.collect()
    gc.collect()


def measure(scenario):
    """(reference deltas, block deltas) of ROUNDS rounds after WARMUP runs."""
    for _ in range(WARMUP):
        scenario()
    refs, blocks = [], []
    for _ in range(ROUNDS):
        _clear()
        r0, b0 = sys.gettotalrefcount(), sys.getallocatedblocks()
        for _ in range(INNER):
            scenario()
        _clear()
        r1, b1 = sys.gettotalrefcount(), sys.getallocatedblocks()
        refs.append(r1 - r0)
        blocks.append(b1 - b0)
    return refs, blocks


def leaks(deltas):
    """The first two rounds may still settle caches; after them every round must balance to zero.
    One odd round is tolerated as noise unless it is worth a whole run; two are a leak (or, when
    negative, references released once too often)."""
    odd = [d for d in deltas[2:] if d != 0]
    return len(odd) > 1 or any(abs(d) >= INNER for d in odd)


def assert_no_leak(scenario):
    refs, blocks = measure(scenario)
    assert not leaks(refs), f"reference leak: deltas per round {refs}"
    assert not leaks(blocks), f"memory block leak: deltas per round {blocks}"


def expect(exc_type, fn, *args, **kwargs):
    """Runs fn and checks that it raises exc_type; drops the exception and its traceback."""
    try:
        fn(*args, **kwargs)
    except exc_type:
        pass
    else:
        raise AssertionError(f"{fn!r} did not raise {exc_type.__name__}")


class Boom(Exception):
    pass


class Model(CorvaneBase):
    def __init__(self):
        self.fail = False

    @corvaned(serialisable=True)
    def base(self):
        return [1, 2, 3]

    @corvaned(dependencies=["base", ("scaled", {"k": 2})], serialisable=True)
    def total(self):
        return sum(self.base()) + sum(self.scaled(2))

    @corvaned()
    def scaled(self, k, offset=0):
        return [k * x + offset for x in self.base()]

    @corvaned(track_runtime_dependencies=True)
    def tracked(self, *rest):
        return (self.base(), rest, object())

    @corvaned()
    def one(self, x):
        return object()

    @corvaned(use_cache=False)
    def uncached(self):
        return object()

    @corvaned()
    def raising(self):
        raise Boom("raising")

    @corvaned()
    def with_kw(self, **kw):
        return kw

    @corvaned(serialisable=True)
    def failing_dump(self):
        if self.fail:
            raise Boom("dump")
        return "ok"

    @automagically_corvaned()
    def discovered(self):
        return self.base()[0] + len(self.total_str())

    @corvaned()
    def total_str(self):
        return str(self.total())

    def plain(self):
        return 1


class Hashless:
    def __hash__(self):
        raise Boom("hash")


class Colliding:
    def __init__(self, armed=False, action=None):
        self.armed = armed
        self.action = action

    def __hash__(self):
        return 77

    def __eq__(self, other):
        if self.action is not None:
            self.action()
        if self.armed:
            raise Boom("eq")
        return self is other


class Finalized:
    def __init__(self, action):
        self.action = action

    def __del__(self):
        try:
            self.action()
        except RuntimeError:
            pass


# --- scenarios ---------------------------------------------------------------------------------


def instance_with_values_and_keys():
    m = Model()
    m.total()
    m.scaled(3, offset=1)
    m.scaled(k=3, offset=1)
    m.tracked(1, "two", (3,))
    m.uncached()
    m.discovered()
    m.get_cached_value("scaled", k=3, offset=1)
    m.is_cached("scaled", {"k": 3, "offset": 1})
    m.is_cached("base", None)
    m.update_cached_value("base", [4, 5])
    m.total()
    m.clear_cached_value("scaled", k=3, offset=1)
    m.cached_values, m.dependency_graph, m.validation_state
    m.clear_cache()
    m.base()
    # A value that refers to nothing of the instance, replaced and dropped.
    m.update_cached_value("base", {"big": list(range(50))})


class Back:
    def __init__(self, target):
        self.target = target


class Using:
    """A value whose finalizer, run by the collector, uses the instance that holds it."""

    def __init__(self, owner):
        self.owner = owner

    def __del__(self):
        self.owner.me()
        self.owner.one(5)
        self.owner.cached_values


class Cyclic(CorvaneBase):
    @corvaned()
    def me(self):
        return Back(self)

    @corvaned()
    def one(self, x):
        return 1

    @corvaned()
    def pair(self, x, y):
        return 2

    @corvaned(track_runtime_dependencies=True)
    def total(self):
        return self.one(Back(self)) + self.pair(self, Back(self))


def cycles_through_the_store():
    # A value, keys of one and of two arguments and report tuples refer back to the instance;
    # the collector (run between rounds) frees it, and all it held.
    c = Cyclic()
    c.me()
    c.total()
    c.validation_state
    c.update_cached_value("me", Using(c))


def decorators_created_and_dropped():
    opts = corvaned(dependencies=["a", ("b", {"x": (1, 2)})], track_runtime_dependencies=True)
    auto = automagically_corvaned(serialisable=True)

    class Made(CorvaneBase):
        @opts
        def m(self, y=3):
            return y

        @opts
        def n(self):
            return self.m()

        @auto
        def s(self):
            return self.n() + self.plainish()

        @corvaned()
        def plainish(self):
            return 1

        @corvaned()
        def annotated(self, x: int = 1) -> int:  # its __annotate__ reads the class namespace
            return x

        @corvaned()
        def uses_super(self):  # its __class__ cell holds the class
            return len(super().validation_state)

    Made.__dict__["m"].owner = Made  # an attribute that holds the class
    inst = Made()
    inst.annotated()
    inst.uses_super()
    inst.s()
    inst.m(y=4)
    inst.dump_cache()
    inst.load_cache({"s": 9})
    del inst, Made, opts, auto


def argument_errors():
    expect(TypeError, corvaned, use_cache=1)
    expect(TypeError, corvaned, track_runtime_dependencies="yes", dependencies=5)
    expect(TypeError, automagically_corvaned, serialisable=None)
    expect(TypeError, corvaned, dependencies=("a",))
    expect(ValueError, corvaned, dependencies=["a", 1])
    expect(ValueError, corvaned, dependencies=[("a", {}, 1)])
    expect(TypeError, corvaned, dependencies=[(1, {})])
    expect(TypeError, corvaned, dependencies=[("a", [])])
    expect(TypeError, corvaned, 1, 2, 3, 4, 5)
    expect(TypeError, corvaned, nope=1)
    expect(TypeError, corvaned(), )
    expect(TypeError, corvaned(), lambda self: 1, extra=2)
    m = Model()
    m.base()
    expect(TypeError, m.get_cached_value)
    expect(TypeError, m.get_cached_value, 1)
    expect(TypeError, m.get_cached_value, None)
    expect(TypeError, m.get_cached_value, "base", 2)
    expect(TypeError, m.is_cached, "base")
    expect(TypeError, m.is_cached, "base", 5)
    expect(TypeError, m.is_cached, "base", None, kwargs=None)
    expect(TypeError, m.update_cached_value, "base")
    expect(TypeError, m.clear_cached_value, method_name=b"base")
    expect(TypeError, m.clear_cache, 1)
    expect(TypeError, m.dump_cache, "ab")
    expect(TypeError, m.dump_cache, 5)
    expect(TypeError, m.dump_cache, {"a": 1})
    expect(TypeError, m.dump_cache, ["base", 1])
    expect(TypeError, m.dump_cache, order=iter(()), other=1)
    expect(TypeError, m.load_cache, None)
    expect(TypeError, m.load_cache, [("base", 1)])
    expect(TypeError, m.load_cache, {"base": 1}, order="base")
    expect(TypeError, m.load_cache, {1: 2, "base": 3})
    expect(TypeError, Model.base, 5)
    expect(ValueError, Model.base)
    expect(TypeError, setattr, m, "base", 1)
    expect(NotImplementedError, delattr, m, "base")
    expect(TypeError, type(Model.__dict__["base"]))


def key_errors():
    m = Model()
    expect(KeyError, m.get_cached_value, "base")
    expect(KeyError, m.is_cached, "scaled", {"k": 1})
    m.base()
    m.scaled(1)
    expect(KeyError, m.get_cached_value, "scaled", k=1)  # the default is not filled in
    expect(KeyError, m.update_cached_value, "nothing", 1)
    m.clear_cached_value("base")
    expect(KeyError, m.clear_cached_value, "base")
    expect(KeyError, m.update_cached_value, "base", [1])
    m.uncached()
    expect(KeyError, m.clear_cached_value, "uncached")


def binding_and_hash_errors():
    m = Model()
    expect(TypeError, m.scaled)
    expect(TypeError, m.scaled, 1, 2, 3)
    expect(TypeError, m.scaled, 1, nope=2)
    expect(TypeError, m.scaled, [1])
    expect(TypeError, m.with_kw, a=1)
    expect(Boom, m.scaled, Hashless())
    expect(Boom, m.get_cached_value, "scaled", k=Hashless())
    expect(TypeError, m.get_cached_value, "scaled", k=[1])
    stored = Colliding()
    m.one(stored)
    stored.armed = True
    expect(Boom, m.one, Colliding())
    expect(Boom, m.is_cached, "one", {"x": Colliding()})
    stored.armed = False
    expect(Boom, m.raising)
    expect(Boom, m.raising)


def conflict_errors():
    m = Model()
    m.base()
    stored = Colliding()
    m.one(stored)
    # A cached call's lookup shares the store, so reads from the __eq__ are served there; changes,
    # and anything under an access method's exclusive hold, are refused.
    actions = (
        (m.base, False),
        (m.clear_cache, True),
        (lambda: m.validation_state, False),
        (lambda: m.update_cached_value("base", 1), True),
    )
    def once(action):
        # Disarmed as it runs: a report read from it compares the colliding keys again.
        def run():
            stored.action = None
            action()

        return run

    for action, refused_in_call in actions:
        stored.action = once(action)
        if refused_in_call:
            expect(RuntimeError, m.one, Colliding())
        else:
            m.one(Colliding())
        stored.action = once(action)
        expect(RuntimeError, m.get_cached_value, "one", x=Colliding())
    stored.action = None
    m.update_cached_value("base", Finalized(lambda: m.cached_values))
    m.update_cached_value("base", Finalized(m.base))
    m.clear_cached_value("base")
    m.base()
    m.update_cached_value("base", Finalized(lambda: m.get_cached_value("base")))
    m.clear_cache()
    # The finalizers closed over m: drop them with m.
    del stored


def dump_and_load():
    m = Model()
    d = m.dump_cache()
    d2 = m.dump_cache(order=["total", "nothing", "plain", "scaled", "total"])
    other = Model()
    other.load_cache(d)
    other.load_cache(d2, order=["failing_dump", "base", "missing"])
    other.load_cache({})
    m.fail = True
    m.clear_cache()
    expect(Boom, m.dump_cache)
    expect(Boom, m.dump_cache, ["failing_dump"])
    expect(ValueError, other.load_cache, {"plain": 1})
    expect(ValueError, other.load_cache, {"scaled": 1})
    expect(AttributeError, other.load_cache, {"missing": 1})
    expect(ValueError, other.load_cache, {"base": 1, "plain": 1}, order=["plain"])
    other.fail = True
    other.clear_cache()
    expect(Boom, other.load_cache, {"failing_dump": 1}, order=["failing_dump"])


def _source_less(name):
    ns = {}
    exec(f"def {name}(self):\n    return self.base()\n", ns)
    return ns[name]


def _unparsable():
    """A function whose source lines (as linecache serves them) do not parse."""
    filename = "<corvane-refleak-unparsable>"
    ns = {}
    exec(compile("def m(self):\n    return self.base()\n", filename, "exec"), ns)
    lines = ["def m(self):\n", "    return 1 2\n"]
    linecache.cache[filename] = (sum(map(len, lines)), None, lines, filename)
    return ns["m"]


def discovery_and_signature_checks():
    auto = automagically_corvaned()
    expect(OSError, auto, _source_less("m"))  # no source to read
    expect(ValueError, auto, _unparsable())  # its source lines do not parse
    expect(TypeError, auto, len)
    corvaned(dependencies=[])(_source_less("fine"))

    def two(self, x):
        return x

    expect(ValueError, corvaned(serialisable=True), two)
    expect(ValueError, automagically_corvaned(serialisable=True, dependencies=[]), lambda: 1)
    expect(ValueError, corvaned(serialisable=True), len)
    expect(AttributeError, corvaned(), 5)  # no __name__

    def ser(self):
        return 1

    class Later(CorvaneBase):
        s = corvaned(serialisable=True)(ser)

    ser.__code__ = two.__code__  # the signature check of the load now fails
    inst = Later()
    expect(ValueError, inst.load_cache, {"s": 1})
    del inst, Later, ser


def hints_and_warnings():
    # The notes that explain a mistake, and the warnings about what can never match.
    expect(AttributeError, corvaned(), 42)
    expect(AttributeError, automagically_corvaned(), functools.partial(int))
    m = Model()
    m.scaled(1)
    expect(KeyError, m.get_cached_value, "scaeld", k=1)
    expect(KeyError, m.get_cached_value, "scaled", k=1, ofset=0)
    expect(AttributeError, m.load_cache, {"bsae": 1})
    expect(TypeError, m.scaled, 1, ofset=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m.dump_cache(order=["bsae"])

        class Deps(CorvaneBase):
            @corvaned(dependencies=["bsae", ("scaled", {"kk": 1})])
            def total(self):
                return 1

            @corvaned()
            def scaled(self, k):
                return k

        Deps().total()
        Deps().total()
        warnings.simplefilter("error")
        expect(RuntimeWarning, type("Sub", (Deps,), {})().total)


SCENARIOS = [
    instance_with_values_and_keys,
    cycles_through_the_store,
    decorators_created_and_dropped,
    argument_errors,
    key_errors,
    binding_and_hash_errors,
    conflict_errors,
    dump_and_load,
    discovery_and_signature_checks,
    hints_and_warnings,
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[s.__name__ for s in SCENARIOS])
def test_no_leak(scenario):
    assert_no_leak(scenario)


def test_the_measure_sees_a_leak():
    """The check itself must be able to fail: a scenario that keeps one object per run."""
    kept = []
    refs, blocks = measure(lambda: kept.append(object()))
    assert leaks(refs) and leaks(blocks)
