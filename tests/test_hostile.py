"""Hostile input: user code that raises, returns odd objects or re-enters the instance's cache at
every point where the extension runs it, containers changed while they are read, deep recursion
and very large dependency graphs. Each case ends in a value or a Python exception, never a crash,
and the instance stays usable and consistent afterwards."""

import sys
import threading
import time
import weakref
from collections import Counter

import pytest

from corvane import CorvaneBase, automagically_corvaned, corvaned
from support import Finalized

CONFLICT = {"Already borrowed", "Already mutably borrowed"}
NO_KEY = "No cache key found for provided signature"


class Boom(Exception):
    pass


class Host(CorvaneBase):
    def __init__(self):
        self.runs = Counter()

    @corvaned(track_runtime_dependencies=True)
    def one(self, x):
        self.runs["one"] += 1
        return object()

    @corvaned()
    def other(self):
        self.runs["other"] += 1
        return object()

    @corvaned(track_runtime_dependencies=True)
    def probe(self):
        return object()


def assert_usable(h):
    """The store is free, its reports are readable, and no call frame was left behind (a tracking
    frame left on the stack would make the top-level probe call its dependency)."""
    reports = (h.cached_values, h.dependency_graph, h.validation_state)
    assert all(isinstance(r, dict) for r in reports)
    p = h.probe()
    assert h.probe() is p
    assert h.get_cached_value("probe") is p
    assert h.is_cached("probe", None)
    assert h.dependency_graph["probe"] == set()
    h.update_cached_value("probe", 5)
    assert h.probe() == 5
    h.clear_cached_value("probe")
    assert not h.is_cached("probe", None)


def reports(h):
    return h.cached_values, h.dependency_graph, h.validation_state


# --- equality and truth of argument values -------------------------------------------------------


class Truthy:
    def __init__(self, mode, owner=None):
        self.mode = mode
        self.owner = owner
        self.log = []

    def __bool__(self):
        if self.mode == "raise":
            raise Boom("bool")
        if self.mode == "int":
            return 2  # not a bool: the interpreter refuses it
        if self.mode in ("call", "read"):
            try:
                self.owner.other() if self.mode == "call" else self.owner.validation_state
            except RuntimeError as e:
                self.log.append(str(e))
                raise
        return True

    def __del__(self):
        if self.mode == "del":
            try:
                self.owner.other()
            except RuntimeError as e:
                self.log.append(str(e))
            else:
                self.log.append("no error")


class OddEq:
    """All instances hash alike; __eq__ answers with whatever the test asks for."""

    def __init__(self):
        self.answer = None  # a callable producing the result of __eq__, or None for identity

    def __hash__(self):
        return 42

    def __eq__(self, other):
        if self.answer is None:
            return self is other
        return self.answer()


# The interpreter's refusal of a __bool__ that returns an int: 3.15 names the method by its owner's
# qualified name and words it anew.
if sys.version_info >= (3, 15):
    BOOL_NOT_BOOL = f"{Truthy.__module__}.{Truthy.__qualname__}.__bool__() must return a bool, not int"
else:
    BOOL_NOT_BOOL = "__bool__ should return bool, returned int"

# (result of the stored key's __eq__, expected outcome of a colliding call: "match", "new" or the
# exception type with its message)
EQ_CASES = {
    "not-implemented": (lambda h, log: NotImplemented, "new"),
    "truthy-list": (lambda h, log: [1], "match"),
    "empty-tuple": (lambda h, log: (), "new"),
    "bool-raises": (lambda h, log: Truthy("raise"), (Boom, "bool")),
    "bool-not-bool": (lambda h, log: Truthy("int"), (TypeError, BOOL_NOT_BOOL)),
    "bool-calls-cache": (lambda h, log: log.append(Truthy("call", h)) or log[-1], (RuntimeError, "Already borrowed")),
    "bool-reads-property": (
        lambda h, log: log.append(Truthy("read", h)) or log[-1],
        (RuntimeError, "Already mutably borrowed"),
    ),
    "result-finalizer-calls-cache": (lambda h, log: Truthy("del", h), "match"),
    "eq-raises": (lambda h, log: (_ for _ in ()).throw(Boom("eq")), (Boom, "eq")),
}


@pytest.mark.parametrize("outer", ["call", "get_cached_value", "is_cached", "update", "clear"])
@pytest.mark.parametrize("case", list(EQ_CASES))
def test_odd_equality_of_a_colliding_key(case, outer):
    make, expected = EQ_CASES[case]
    h = Host()
    h.other()
    stored, newcomer = OddEq(), OddEq()
    first = h.one(stored)
    made = []
    stored.answer = lambda: make(h, made)
    before = reports(h)
    ops = {
        "call": lambda: h.one(newcomer),
        "get_cached_value": lambda: h.get_cached_value("one", x=newcomer),
        "is_cached": lambda: h.is_cached("one", {"x": newcomer}),
        "update": lambda: h.update_cached_value("one", "updated", x=newcomer),
        "clear": lambda: h.clear_cached_value("one", x=newcomer),
    }
    if expected == "new" and outer != "call":
        expected = (KeyError, repr(NO_KEY))  # a lookup never creates a key
    # A cached call looks its key up under a shared hold, so a hit or a property read from the
    # __bool__ is served there (the access methods hold the store exclusively and refuse both).
    served_inside = outer == "call" and case in ("bool-calls-cache", "bool-reads-property")
    if served_inside:
        expected = "match"
    if isinstance(expected, tuple):
        exc_type, message = expected
        with pytest.raises(exc_type) as info:
            ops[outer]()
        assert str(info.value) == message
        if exc_type is not KeyError:
            assert reports(h) == before
        assert h.runs["one"] == 1
    else:
        result = ops[outer]()
        if expected == "new":
            assert result is not first and h.runs["one"] == 2
        else:
            assert h.runs["one"] == 1
            assert {"call": first, "get_cached_value": first, "is_cached": True}.get(outer, None) is result
    for t in made:
        if served_inside:
            assert t.log == []
        else:
            assert t.log and set(t.log) <= CONFLICT
    stored.answer = None
    if expected == "match" and outer == "update":
        assert h.get_cached_value("one", x=stored) == "updated"
    elif expected == "match" and outer == "clear":
        assert h.is_cached("one", {"x": stored}) is False
    else:
        assert h.one(stored) is first
    assert_usable(h)


def test_finalizer_of_an_equality_result_sees_the_store_held():
    h = Host()
    stored, newcomer = OddEq(), OddEq()
    first = h.one(stored)
    results = []

    def answer():
        t = Truthy("del", h)
        results.append(t.log)
        return t

    stored.answer = answer
    assert h.one(newcomer) is first
    assert h.get_cached_value("one", x=newcomer) is first
    assert results == [["Already borrowed"], ["Already borrowed"]]
    stored.answer = None
    assert_usable(h)


# --- hashing of argument values ------------------------------------------------------------------


class OddHash:
    def __init__(self, produce):
        self.produce = produce

    def __hash__(self):
        return self.produce()


@pytest.mark.parametrize(
    "produce, error",
    [
        (lambda: "seven", (TypeError, "__hash__ method should return an integer")),
        (lambda: None, (TypeError, "__hash__ method should return an integer")),
        (lambda: 1.5, (TypeError, "__hash__ method should return an integer")),
        (lambda: 2**200, None),
        (lambda: -1, None),
        (lambda: True, None),
    ],
    ids=["str", "none", "float", "huge", "minus-one", "bool"],
)
def test_odd_hash_results(produce, error):
    h = Host()
    x = OddHash(produce)
    for op in (lambda: h.one(x), lambda: h.get_cached_value("one", x=x)):
        if error:
            with pytest.raises(error[0]) as info:
                op()
            assert str(info.value) == error[1]
    if error:
        assert h.validation_state == {}
    else:
        v = h.one(x)
        assert h.one(x) is v and h.get_cached_value("one", x=x) is v and h.runs["one"] == 1
    assert_usable(h)


def test_unstable_hash_makes_a_new_entry_per_call():
    h = Host()
    counter = iter(range(10**6))
    x = OddHash(lambda: next(counter))
    values = {id(h.one(x)) for _ in range(5)}
    assert h.runs["one"] == 5
    assert len(h.validation_state) == 5
    with pytest.raises(KeyError):
        h.get_cached_value("one", x=x)
    assert values
    assert_usable(h)


REENTRY = {
    "call": lambda h: h.other(),
    "get": lambda h: h.get_cached_value("other"),
    "update": lambda h: h.update_cached_value("other", 1),
    "clear_cache": lambda h: h.clear_cache(),
    "property": lambda h: h.cached_values,
    "is_cached": lambda h: h.is_cached("other", None),
}
# Inside an access method the store is held exclusively while the key is hashed.
REENTRY_UNDER_HOLD = {
    "call": "Already borrowed",
    "get": "Already borrowed",
    "update": "Already borrowed",
    "clear_cache": "Already borrowed",
    "property": "Already mutably borrowed",
    "is_cached": "Already borrowed",
}


@pytest.mark.parametrize("action", list(REENTRY))
def test_hash_reentering_the_cache(action):
    h = Host()
    h.other()
    seen = []

    class Reenter:
        armed = False

        def __hash__(self):
            if Reenter.armed:
                try:
                    REENTRY[action](h)
                except RuntimeError as e:
                    seen.append(str(e))
                    raise
                else:
                    seen.append("ok")
            return 3

    x = Reenter()
    Reenter.armed = True
    # A cached call hashes its key before it takes the store: the nested use succeeds.
    v = h.one(x)
    assert seen == ["ok"]
    seen.clear()
    # An access method hashes with the store held: the nested use is refused, and the conflict
    # error ends the outer method.
    with pytest.raises(RuntimeError) as info:
        h.get_cached_value("one", x=x)
    assert seen == [REENTRY_UNDER_HOLD[action]] == [str(info.value)]
    Reenter.armed = False
    assert h.one(x) is v
    assert_usable(h)


# --- finalizers while the store is held ------------------------------------------------------------




FIN_ACTIONS = {
    "call": (lambda h: h.other(), "Already borrowed"),
    "get": (lambda h: h.get_cached_value("other"), "Already borrowed"),
    "update": (lambda h: h.update_cached_value("other", 2), "Already borrowed"),
    "clear_value": (lambda h: h.clear_cached_value("other"), "Already borrowed"),
    "clear_cache": (lambda h: h.clear_cache(), "Already borrowed"),
    "cached_values": (lambda h: h.cached_values, "Already mutably borrowed"),
    "dependency_graph": (lambda h: h.dependency_graph, "Already mutably borrowed"),
    "load": (lambda h: h.load_cache({"ser": 1}), "Already borrowed"),
}


class Releaser(CorvaneBase):
    def __init__(self, action):
        self.action = action
        self.log = []
        self.runs = Counter()

    @corvaned()
    def base(self):
        return 1

    @corvaned(dependencies=["base"])
    def v(self):
        self.runs["v"] += 1
        return Finalized(lambda: self.action(self), self.log)

    @corvaned(serialisable=True)
    def ser(self):
        return Finalized(lambda: self.action(self), self.log)

    @corvaned()
    def other(self):
        return 1

    @corvaned(track_runtime_dependencies=True)
    def probe(self):
        return object()


@pytest.mark.parametrize("action", list(FIN_ACTIONS))
def test_recomputation_releases_the_replaced_value_with_the_store_held(action):
    fn, message = FIN_ACTIONS[action]
    r = Releaser(fn)
    r.other()
    r.base()
    old = r.v()
    old_id = id(old)
    del old
    r.update_cached_value("base", 2)  # v is invalid but keeps its object
    assert r.validation_state["v"] == "invalid"
    assert id(r.cached_values["v"]) == old_id
    new = r.v()  # recomputed: the old object is released while the new one is stored
    assert r.log == [message]
    assert r.runs["v"] == 2
    assert r.get_cached_value("v") is new
    assert r.validation_state["v"] == "valid"
    assert r.get_cached_value("other") == 1
    assert_usable(r)


@pytest.mark.parametrize("action", list(FIN_ACTIONS))
def test_load_releases_the_replaced_value_with_the_store_held(action):
    fn, message = FIN_ACTIONS[action]
    r = Releaser(fn)
    r.other()
    r.ser()
    assert r.log == []
    r.load_cache({"ser": "loaded"})
    assert r.log == [message]
    assert r.ser() == "loaded"
    assert_usable(r)


@pytest.mark.parametrize("action", list(FIN_ACTIONS))
def test_finalizer_of_a_released_lookup_key(action):
    """The key built by an access method is released with the store held; when it holds the last
    reference to an argument value, that value's finalizer meets the held store."""
    fn, message = FIN_ACTIONS[action]
    r = Releaser(fn)
    r.other()
    log = []

    class Dropper:
        def __init__(self, d):
            self.d = d

        def __hash__(self):
            self.d.pop("y", None)  # the key now holds the only reference to y's value
            return 1

    d = {}
    d["x"] = Dropper(d)
    d["y"] = Finalized(lambda: fn(r), log)
    with pytest.raises(KeyError):
        r.is_cached("v", d)
    assert log == [message]
    assert list(d) == ["x"]
    assert_usable(r)


def test_finalizers_at_deallocation_see_the_instance_gone():
    seen = []

    class Watch:
        def __init__(self, ref):
            self.ref = ref

        def __del__(self):
            seen.append(self.ref())

    h = Host()
    ref = weakref.ref(h)
    w = Watch(ref)
    h.one(w)
    h.update_cached_value("one", Watch(ref), x=w)
    del w  # the argument now lives only in the key, the second Watch only in the store
    assert seen == []
    del h
    assert ref() is None
    assert seen == [None, None]


# --- containers changed while they are read ---------------------------------------------------------


class StubbornList(list):
    """A list whose Python-level protocol lies; the extension reads the list's own items."""

    def __len__(self):
        raise Boom("len")

    def __iter__(self):
        raise Boom("iter")

    def __getitem__(self, i):
        raise Boom("getitem")


def test_dependencies_list_subclass_is_read_by_its_items():
    deps = StubbornList(["a", ("b", {"k": 1})])
    opts = corvaned(dependencies=deps)

    def m(self):
        return 1

    class C(CorvaneBase):
        pass

    C.m = opts(m)
    c = C()
    c.m()
    graph = c.dependency_graph
    assert graph["a"] == {"m"} and graph[("b", (("k", 1),))] == {"m"}


def test_dependency_kwargs_mutated_by_a_hash_at_decoration():
    class Mutator:
        def __init__(self, target):
            self.target = target

        def __hash__(self):
            self.target["late"] = 2
            return 5

        def __eq__(self, other):
            return isinstance(other, Mutator)

    d = {}
    mut = Mutator(d)
    d["k"] = mut
    opts = corvaned(dependencies=[("b", d)])

    class C(CorvaneBase):
        @opts
        def m(self):
            return 1

        @opts
        def n(self):
            return 2

    c = C()
    c.m()
    c.n()
    graph = c.dependency_graph
    # The first application read the dict before its hash added "late"; the second sees it.
    assert graph[("b", (("k", mut),))] == {"m"}
    assert graph[("b", (("k", mut), ("late", 2)))] == {"n"}


def test_is_cached_dict_cleared_by_a_hash_while_read():
    class Clearer:
        def __init__(self):
            self.target = None

        def __hash__(self):
            if self.target is not None:
                self.target.clear()
            return 9

    h = Host()
    x = Clearer()
    v = h.one(x)
    d = {"x": x}
    x.target = d
    assert h.is_cached("one", d) is True
    assert d == {}
    x.target = None
    assert h.get_cached_value("one", x=x) is v
    assert_usable(h)


def test_containers_mutated_by_another_thread():
    """Lists and dicts handed to the extension change on another thread while they are read.
    Every read ends in a result or a Python exception."""
    h = Host()
    for i in range(20):
        h.one(i)
    shared_list = ["a", "b", ("c", {"k": 1})]
    shared_dict = {"x": 1}
    stop = threading.Event()
    errors = []

    def mutate():
        i = 0
        while not stop.is_set():
            i += 1
            shared_list.append(f"n{i % 7}")
            if len(shared_list) > 30:
                del shared_list[3:]
            shared_dict[f"k{i % 5}"] = i
            if len(shared_dict) > 4:
                shared_dict.clear()
                shared_dict["x"] = i % 20

    t = threading.Thread(target=mutate)
    t.start()
    deadline = time.monotonic() + 0.5
    outcomes = Counter()
    try:
        while time.monotonic() < deadline:
            try:
                corvaned(dependencies=shared_list)(lambda self: 1)
                outcomes["decorated"] += 1
            except Exception as e:  # pragma: no cover - depends on timing
                errors.append(e)
            try:
                outcomes[h.is_cached("one", shared_dict)] += 1
            except KeyError as e:
                assert e.args == (NO_KEY,)
                outcomes["no key"] += 1
            except RuntimeError as e:
                assert str(e) == "dictionary changed size during iteration"
                outcomes["changed"] += 1
    finally:
        stop.set()
        t.join()
    assert not errors
    assert outcomes["decorated"] > 0
    assert_usable(h)


def test_load_data_mutated_during_the_load():
    class Loader(CorvaneBase):
        def __init__(self):
            self.data = None

        @corvaned(serialisable=True)
        def a(self):
            self.data.clear()  # computed during the load: empties the dict being loaded
            return "a"

        @corvaned(serialisable=True)
        def b(self):
            return "b"

    x = Loader()
    x.data = {"a": 1, "b": 2}
    assert x.load_cache(x.data, order=["a", "b"]) is None
    assert x.cached_values == {"a": 1}  # b was removed before its turn: skipped
    assert x.b() == "b"


# --- str subclasses as names -----------------------------------------------------------------------


class Hostile(str):
    """A str whose own protocol is unusable once armed."""

    armed = False

    def __hash__(self):
        if Hostile.armed:
            raise Boom("hash")
        return str.__hash__(self)

    def __eq__(self, other):
        if Hostile.armed:
            raise Boom("eq")
        return str.__eq__(self, other)

    def __str__(self):
        if Hostile.armed:
            raise Boom("str")
        return "not-the-text"

    def __repr__(self):
        if Hostile.armed:
            raise Boom("repr")
        return "Hostile()"


@pytest.fixture
def armed():
    Hostile.armed = True
    yield
    Hostile.armed = False


class Named(CorvaneBase):
    @corvaned(serialisable=True)
    def m(self):
        return object()

    @corvaned()
    def f(self, x, y=2):
        return object()

    @corvaned(track_runtime_dependencies=True)
    def probe(self):
        return object()


def test_str_subclass_method_names_are_taken_by_text(armed):
    n = Named()
    v = n.m()
    fv = n.f(1)
    name = Hostile("m")
    assert n.get_cached_value(name) is v
    assert n.is_cached(name, None) is True
    n.update_cached_value(name, "new")
    assert n.m() == "new"
    n.clear_cached_value(name)
    assert n.is_cached(name, None) is False
    assert n.dump_cache(order=[Hostile("m")]).keys() == {"m"}
    n.load_cache({"m": 7}, order=[Hostile("m"), Hostile("nothing")])
    assert n.m() == 7
    assert n.get_cached_value(Hostile("f"), x=1, y=2) is fv
    assert all(type(k) in (str, tuple) for k in n.validation_state)
    assert_usable(n)


def test_str_subclass_keyword_names_are_taken_by_text():
    n = Named()
    fv = n.f(1)
    d = {Hostile("x"): 1, Hostile("y"): 2}
    Hostile.armed = True
    try:
        assert n.is_cached("f", d) is True
        assert n.is_cached("f", {"x": 1, "y": 2}) is True
        ((name, pairs),) = [k for k in n.validation_state if isinstance(k, tuple)]
        assert all(type(p[0]) is str for p in pairs)
    finally:
        Hostile.armed = False
    assert n.get_cached_value("f", **{Hostile("x"): 1, Hostile("y"): 2}) is fv
    assert n.f(**{Hostile("x"): 1}) is fv
    assert_usable(n)


def test_str_subclass_names_in_decorators(armed):
    def m(self):
        return "m"

    Hostile.armed = False
    m.__name__ = Hostile("m")
    kwargs = {Hostile("k"): 1}
    Hostile.armed = True
    opts = corvaned(dependencies=[Hostile("a"), (Hostile("b"), kwargs)])
    dec = opts(m)

    class C(CorvaneBase):
        pass

    C.m = dec
    c = C()
    assert c.m() == "m"
    graph = c.dependency_graph
    assert set(graph) == {"m", "a", ("b", (("k", 1),))}
    assert all(type(k) is str or type(k[0]) is str for k in graph)
    assert c.validation_state == {"m": "permanently invalid"}


def test_str_subclass_in_error_messages():
    n = Named()
    calls = []

    class Loud(str):
        def __str__(self):
            calls.append("str")
            n.m()  # no hold is taken while binding arguments
            raise Boom("str")

        __hash__ = str.__hash__

    # The unexpected keyword is named in the message; producing it may run the name's __str__.
    for op in (
        lambda: n.is_cached("m", None, **{Loud("zzz"): 1}),
        lambda: corvaned(**{Loud("zzz"): 1}),
        lambda: n.dump_cache(**{Loud("zzz"): 1}),
    ):
        with pytest.raises((TypeError, Boom)):
            op()
    assert_usable(n)


def test_str_subclass_keys_of_load_data():
    n = Named()
    n.m()
    data = {Hostile("m"): "loaded"}
    Hostile.armed = True
    try:
        # Looking the text up in the dict meets the stored key's own __eq__; its error propagates.
        with pytest.raises(Boom):
            n.load_cache(data)
    finally:
        Hostile.armed = False
    n.load_cache(data)
    assert n.m() == "loaded"
    assert_usable(n)


def test_str_subclass_attribute_names_in_the_class():
    def s(self):
        return "s"

    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            return str.__eq__(self, other)

        def __str__(self):
            raise Boom("str")

    C = type("C", (CorvaneBase,), {Key("s"): corvaned(serialisable=True)(s)})
    c = C()
    assert c.dump_cache() == {"s": "s"}
    c.load_cache({"s": 1})
    assert c.s() == 1


@pytest.mark.parametrize(
    "op, allowed",
    [
        (lambda n: n.get_cached_value(""), (KeyError,)),
        (lambda n: n.get_cached_value("m\x00"), (KeyError,)),
        (lambda n: n.get_cached_value("\ud800"), (UnicodeEncodeError,)),
        (lambda n: n.get_cached_value("m" * 100_000), (KeyError,)),
        (lambda n: n.is_cached("f", {"\ud800": 1}), (UnicodeEncodeError,)),
        (lambda n: n.is_cached("f", {"": 1, "x": 1, "y": 2}), (KeyError,)),
        (lambda n: n.update_cached_value("f", 1, **{"x\x00": 1}), (KeyError,)),
        (lambda n: n.dump_cache(order=["", "m\x00", "m"]), ()),
        (lambda n: n.dump_cache(order=["m", "\ud800", "\udc00"]), (UnicodeEncodeError,)),
        (lambda n: n.load_cache({"m": 1}, order=["", "m\x00"]), ()),
        (lambda n: n.load_cache({"m": 1}, order=["\ud800", "\udc00", ""]), (UnicodeEncodeError,)),
        (lambda n: corvaned(dependencies=[("a", {"\udcff": 1})])(lambda self: 1), (UnicodeEncodeError,)),
        (lambda n: corvaned(dependencies=["", "\ud800", "\x00"])(lambda self: 1), (UnicodeEncodeError,)),
    ],
    ids=["empty", "nul", "surrogate", "long", "kw-surrogate", "kw-empty", "kw-nul", "dump-order",
         "dump-order-surrogate", "load-order", "load-order-surrogate", "dep-kw-surrogate", "dep-names"],
)
def test_odd_texts_as_names(op, allowed):
    n = Named()
    n.m()
    n.f(1)
    try:
        op(n)
    except allowed:
        pass
    assert_usable(n)


# --- recursion ----------------------------------------------------------------------------------


class Recursive(CorvaneBase):
    def __init__(self):
        self.forever = True
        self.runs = Counter()

    @corvaned(track_runtime_dependencies=True)
    def fact(self, n):
        self.runs["fact"] += 1
        return 1 if n <= 1 else n * self.fact(n - 1)

    @corvaned(track_runtime_dependencies=True)
    def loop(self):
        self.runs["loop"] += 1
        return self.loop() if self.forever else "done"

    @corvaned(track_runtime_dependencies=True)
    def probe(self):
        return object()


def test_recursion_with_arguments():
    r = Recursive()
    assert r.fact(50) == __import__("math").factorial(50)
    assert r.runs["fact"] == 50
    assert r.fact(50) == r.fact(50) and r.runs["fact"] == 50
    states = r.validation_state
    assert len(states) == 50 and set(states.values()) == {"valid"}
    graph = r.dependency_graph
    assert graph[("fact", (("n", 1),))] == {("fact", (("n", 2),))}
    r.update_cached_value("fact", 100, n=1)
    assert r.validation_state[("fact", (("n", 50),))] == "invalid"
    assert r.fact(50) == 100 * __import__("math").factorial(50)
    assert r.runs["fact"] == 99
    assert_usable(r)


def test_infinite_self_recursion_ends_in_recursion_error():
    r = Recursive()
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(400)
    try:
        with pytest.raises(RecursionError):
            r.loop()
    finally:
        sys.setrecursionlimit(old)
    assert r.validation_state["loop"] == "invalid"
    assert r.dependency_graph["loop"] == {"loop"}  # the call depended on itself
    r.forever = False
    runs = r.runs["loop"]
    assert r.loop() == "done" and r.loop() == "done"
    # A key that depends on itself never settles valid: it is computed on every call.
    assert r.runs["loop"] == runs + 2
    assert r.validation_state["loop"] == "invalid"
    # Every frame was popped: the top-level probe is nobody's dependency. (Its clear forgets the
    # loop's key: invalid, no value, and only itself depends on it.)
    assert_usable(r)
    assert "loop" not in r.validation_state


# --- very large graphs ---------------------------------------------------------------------------

N = 100_000


def _body(self):
    return 0


def _build_class(dependencies_of):
    """A class with N decorated methods n0..n{N-1}; one function object serves them all, renamed
    before each decoration (the decorator records the name at that moment)."""
    ns = {}
    for i in range(N):
        _body.__name__ = f"n{i}"
        ns[f"n{i}"] = corvaned(dependencies=dependencies_of(i))(_body)
    _body.__name__ = "_body"
    return type("Big", (CorvaneBase,), ns)


@pytest.fixture(scope="module")
def chain_class():
    return _build_class(lambda i: [f"n{i - 1}"] if i else [])


@pytest.fixture(scope="module")
def fan_class():
    return _build_class(lambda i: ["n0"] if i else [])


def test_deep_dependency_chain(chain_class):
    c = chain_class()
    for i in range(N):
        getattr(c, f"n{i}")()
    states = c.validation_state
    assert len(states) == N and set(states.values()) == {"valid"}
    c.update_cached_value("n0", 1)  # invalidates the whole chain, without recursion
    states = c.validation_state
    assert states["n0"] == "valid"
    assert sum(1 for s in states.values() if s == "invalid") == N - 1
    assert len(c.cached_values) == N
    graph = c.dependency_graph
    assert graph[f"n{N - 2}"] == {f"n{N - 1}"} and graph[f"n{N - 1}"] == set()
    getattr(c, f"n{N - 1}")()  # its dependency is invalid: computed, not stored
    assert c.validation_state[f"n{N - 1}"] == "invalid"
    c.clear_cached_value("n0")
    c.clear_cache()
    assert c.cached_values == {}
    del c


def test_dependency_cycle_through_the_whole_chain(chain_class):
    class Cyclic(chain_class):
        def __init__(self):
            self.close = False

        @corvaned(track_runtime_dependencies=True)
        def n0(self):
            if self.close:  # closes the cycle: n0 now depends on the last link
                getattr(self, f"n{N - 1}")()
            return 0

    c = Cyclic()
    for i in range(N):
        getattr(c, f"n{i}")()
    c.clear_cached_value("n0")
    c.close = True
    c.n0()
    assert c.dependency_graph[f"n{N - 1}"] == {"n0"}
    states = c.validation_state
    assert set(states.values()) == {"invalid"}
    # Each walk over the cycle visits every key once and ends.
    c.update_cached_value(f"n{N // 2}", 1)
    states = c.validation_state
    assert states[f"n{N // 2}"] == "valid"
    assert sum(1 for s in states.values() if s == "invalid") == N - 1


def test_wide_fan_out(fan_class):
    c = fan_class()
    for i in range(N):
        getattr(c, f"n{i}")()
    assert c.dependency_graph["n0"] == {f"n{i}" for i in range(1, N)}
    c.update_cached_value("n0", 1)
    states = c.validation_state
    assert states["n0"] == "valid"
    assert sum(1 for s in states.values() if s == "invalid") == N - 1
    for i in range(1, N, 997):
        getattr(c, f"n{i}")()
    assert c.validation_state["n1"] == "valid"
    c.clear_cached_value("n0")
    assert c.validation_state["n1"] == "invalid"


# --- __name__ lookups at decoration time ---------------------------------------------------------


class Unusual(BaseException):
    pass


def _callable_with_name(getter):
    class Callable:
        @property
        def __name__(self):
            return getter()

        def __call__(self, instance):
            return 1

    return Callable()


@pytest.mark.parametrize(
    "getter, error",
    [
        (lambda: (_ for _ in ()).throw(Boom("name")), Boom),
        (lambda: (_ for _ in ()).throw(Unusual("name")), Unusual),
        (lambda: (_ for _ in ()).throw(AttributeError("gone")), AttributeError),
        (lambda: 12, TypeError),
        (lambda: b"m", TypeError),
    ],
    ids=["raises", "base-exception", "attribute-error", "int", "bytes"],
)
@pytest.mark.parametrize("decorator", [corvaned(), automagically_corvaned(), corvaned(serialisable=True)])
def test_name_lookup_failures_at_decoration(getter, error, decorator):
    with pytest.raises(error) as info:
        decorator(_callable_with_name(getter))
    if error is TypeError:
        assert str(info.value) == f"'{type(getter()).__name__}' object is not an instance of 'str'"


def test_name_lookup_that_uses_a_cache():
    h = Host()
    obj = _callable_with_name(lambda: (h.other(), "named")[1])
    dec = corvaned()(obj)
    assert h.runs["other"] == 1

    class C(CorvaneBase):
        pass

    C.named = dec
    c = C()
    assert c.named() == 1 and c.named() == 1
    # Not a function: bound through inspect, whose first parameter is not named self.
    ((key, state),) = c.validation_state.items()
    assert key[0] == "named" and state == "valid"
