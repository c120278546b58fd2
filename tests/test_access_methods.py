"""Reading, replacing and dropping stored values by method name and keyword arguments."""

from collections import Counter

import pytest

from corvane import CorvaneBase, corvaned
from support import Finalized

NO_KEY = "No cache key found for provided signature"


class Store(CorvaneBase):
    def __init__(self):
        self.runs = Counter()
        self.extra = False
        self.none_value = False

    @corvaned()
    def m(self):
        self.runs["m"] += 1
        return None if self.none_value else object()

    @corvaned(track_runtime_dependencies=True)
    def d(self):
        # Depends on m; once `extra` is set it also depends on an uncached method, which makes
        # its next computation permanently invalid.
        self.runs["d"] += 1
        self.m()
        if self.extra:
            self.uncached()
        return object()

    @corvaned(use_cache=False)
    def uncached(self):
        return object()

    @corvaned(dependencies=["only_declared"])
    def declares(self):
        return object()

    @corvaned()
    def f(self, x, y=2):
        self.runs["f"] += 1
        return [x, y]


def snapshot(s):
    return s.cached_values, s.dependency_graph, s.validation_state


# Each scenario leaves one entry (name) in a particular condition; the expectations are
# (what get_cached_value gives, is_cached, outcome of an update, outcome of a clear), where an
# outcome is "ok" or the KeyError message.
def fresh(s):
    return "m", None


def after_call(s):
    return "m", s.m()


def after_clear_value(s):
    s.m()
    s.clear_cached_value("m")
    return "m", None


def after_clear_cache(s):
    s.m()
    s.clear_cache()
    return "m", None


def after_update(s):
    s.m()
    v = object()
    s.update_cached_value("m", v)
    return "m", v


def stored_none(s):
    s.none_value = True
    s.m()
    return "m", None


def invalid_with_object(s):
    s.d()
    s.update_cached_value("m", 1)
    return "d", None


def permanently_invalid_with_object(s):
    s.d()
    s.update_cached_value("m", 1)
    s.extra = True
    s.d()
    return "d", None


def declared_only(s):
    s.declares()
    return "only_declared", None


def uncached_entry(s):
    s.uncached()
    return "uncached", None


CANNOT_UPDATE = "Cannot update cached value for '{}'"
CANNOT_CLEAR = "Cannot clear cached value for '{}'"

SCENARIOS = [
    # scenario, state afterwards, get is the object, is_cached, update, clear, state after a
    # clear. A cleared key that nothing refers to any more is forgotten (no state): the access
    # methods still answer for it as for a cleared key, the properties no longer show it.
    (fresh, None, False, NO_KEY, NO_KEY, NO_KEY, None),
    (after_call, "valid", True, True, "ok", "ok", None),
    (after_clear_value, None, False, False, CANNOT_UPDATE, CANNOT_CLEAR, None),
    (after_clear_cache, None, False, False, CANNOT_UPDATE, CANNOT_CLEAR, None),
    (after_update, "valid", True, True, "ok", "ok", None),
    (stored_none, "valid", True, True, "ok", "ok", None),
    (invalid_with_object, "invalid", False, False, "ok", "ok", None),
    # A permanent mark is kept: it says more than a key never called.
    (permanently_invalid_with_object, "permanently invalid", False, False, "ok", "ok", "permanently invalid"),
    (declared_only, None, False, False, CANNOT_UPDATE, CANNOT_CLEAR, None),
    (uncached_entry, "permanently invalid", False, False, CANNOT_UPDATE, CANNOT_CLEAR, None),
]


def key_error(fn):
    with pytest.raises(KeyError) as info:
        fn()
    return info.value.args[0]


@pytest.mark.parametrize(
    "scenario, state, served, cached, update, clear, cleared_state", SCENARIOS, ids=lambda v: getattr(v, "__name__", None)
)
def test_access_methods_by_entry_condition(scenario, state, served, cached, update, clear, cleared_state):
    s = Store()
    name, obj = scenario(s)
    assert s.validation_state.get(name) == state

    if cached == NO_KEY:
        for fn in (
            lambda: s.get_cached_value(name),
            lambda: s.is_cached(name, None),
            lambda: s.update_cached_value(name, 0),
            lambda: s.clear_cached_value(name),
        ):
            before = snapshot(s)
            assert key_error(fn) == NO_KEY
            assert snapshot(s) == before
        return

    got = s.get_cached_value(name)
    if served:
        assert got is obj
    else:
        assert got is None
    assert s.is_cached(name, None) is cached
    assert s.is_cached(name, {}) is cached

    # update
    u = Store()
    scenario(u)
    before = snapshot(u)
    new = object()
    if update == "ok":
        assert u.update_cached_value(name, new) is None
        assert u.cached_values[name] is new
        if state == "permanently invalid":
            assert u.validation_state[name] == "permanently invalid"
            assert u.get_cached_value(name) is None
        else:
            assert u.validation_state[name] == "valid"
            assert u.get_cached_value(name) is new
    else:
        assert key_error(lambda: u.update_cached_value(name, new)) == update.format(name)
        assert snapshot(u) == before

    # clear
    c = Store()
    scenario(c)
    before = snapshot(c)
    if clear == "ok":
        assert c.clear_cached_value(name) is None
        assert name not in c.cached_values
        assert c.validation_state.get(name) == cleared_state
        assert c.is_cached(name, None) is False
        assert c.get_cached_value(name) is None
        assert key_error(lambda: c.clear_cached_value(name)) == CANNOT_CLEAR.format(name)
        assert key_error(lambda: c.update_cached_value(name, 0)) == CANNOT_UPDATE.format(name)
        # The edges stay, but for those of a forgotten key.
        gone = set(before[1]) - set(c.dependency_graph)
        assert gone == ({name} if cleared_state is None else set())
        assert c.dependency_graph == {k: v - gone for k, v in before[1].items() if k not in gone}
    else:
        assert key_error(lambda: c.clear_cached_value(name)) == clear.format(name)
        assert snapshot(c) == before


def test_cleared_entry_is_recomputed_by_the_next_call():
    s = Store()
    first = s.m()
    s.clear_cached_value("m")
    second = s.m()
    assert second is not first
    assert s.runs["m"] == 2
    assert s.get_cached_value("m") is second


def test_keyword_arguments_are_not_completed_with_defaults():
    s = Store()
    value = s.f(1)
    assert s.get_cached_value("f", x=1, y=2) is value
    assert s.get_cached_value(method_name="f", y=2, x=1) is value
    assert s.is_cached("f", {"x": 1, "y": 2}) is True
    assert s.is_cached(method_name="f", kwargs={"x": 1, "y": 2}) is True
    for fn in (
        lambda: s.get_cached_value("f", x=1),
        lambda: s.is_cached("f", {"x": 1}),
        lambda: s.update_cached_value("f", 0, x=1),
        lambda: s.clear_cached_value("f", x=1),
        lambda: s.get_cached_value("f", x=1, y=2, z=3),
    ):
        assert key_error(fn) == NO_KEY
    s.update_cached_value("f", "new", x=1, y=2)
    assert s.f(1) == "new"


@pytest.mark.parametrize(
    "call, message, note",
    [
        (lambda s: s.get_cached_value(5), "'int' object is not an instance of 'str'", "while processing 'method_name'"),
        (lambda s: s.is_cached(None, None), "'None' is not an instance of 'str'", "while processing 'method_name'"),
        (lambda s: s.update_cached_value(b"m", 1), "'bytes' object is not an instance of 'str'", "while processing 'method_name'"),
        (lambda s: s.clear_cached_value(1.5), "'float' object is not an instance of 'str'", "while processing 'method_name'"),
        (lambda s: s.is_cached("m", [("x", 1)]), "'list' object is not an instance of 'dict'", "while processing 'kwargs'"),
        (lambda s: s.is_cached("m", ()), "'tuple' object is not an instance of 'dict'", "while processing 'kwargs'"),
    ],
)
def test_argument_type_errors_leave_the_store_unchanged(call, message, note):
    s = Store()
    s.m()
    s.f(1)
    before = snapshot(s)
    with pytest.raises(TypeError) as info:
        call(s)
    assert str(info.value) == message
    assert info.value.__notes__ == [note]
    assert snapshot(s) == before


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.is_cached("m"),
        lambda s: s.is_cached(),
        lambda s: s.get_cached_value(),
        lambda s: s.get_cached_value("m", 1),
        lambda s: s.update_cached_value("m"),
        lambda s: s.clear_cached_value("m", "extra"),
        lambda s: s.clear_cache(1),
        lambda s: s.is_cached("m", None, x=1),
    ],
)
def test_argument_binding_errors(call):
    s = Store()
    s.m()
    before = snapshot(s)
    with pytest.raises(TypeError):
        call(s)
    assert snapshot(s) == before


def test_is_cached_requires_kwargs_exact_message():
    s = Store()
    with pytest.raises(TypeError) as info:
        s.is_cached("m")
    assert str(info.value) == "CorvaneBase.is_cached() missing 1 required positional argument: 'kwargs'"


def test_unhashable_keyword_value_fails_without_change():
    s = Store()
    s.f(1)
    before = snapshot(s)
    for fn in (
        lambda: s.get_cached_value("f", x=[1], y=2),
        lambda: s.is_cached("f", {"x": {}, "y": 2}),
        lambda: s.update_cached_value("f", 0, x=[1], y=2),
        lambda: s.clear_cached_value("f", x=[1], y=2),
    ):
        with pytest.raises(TypeError):
            fn()
        assert snapshot(s) == before


# --- invalidation through the dependents ------------------------------------------------------


class Chain(CorvaneBase):
    def __init__(self):
        self.runs = Counter()

    @corvaned()
    def a(self):
        self.runs["a"] += 1
        return 1

    @corvaned(dependencies=["a"])
    def b(self):
        self.runs["b"] += 1
        return self.a() + 1

    @corvaned(dependencies=["b"])
    def c(self):
        self.runs["c"] += 1
        return self.b() + 1


class Diamond(CorvaneBase):
    def __init__(self):
        self.runs = Counter()

    @corvaned()
    def base(self):
        self.runs["base"] += 1
        return 1

    @corvaned(track_runtime_dependencies=True)
    def left(self):
        self.runs["left"] += 1
        return self.base() * 2

    @corvaned(track_runtime_dependencies=True)
    def right(self):
        self.runs["right"] += 1
        return self.base() * 3

    @corvaned(track_runtime_dependencies=True)
    def top(self):
        self.runs["top"] += 1
        return self.left() + self.right()


@pytest.mark.parametrize("how", ["update", "clear"])
def test_chain_invalidation_is_transitive(how):
    s = Chain()
    assert s.c() == 3
    old = s.cached_values
    if how == "update":
        s.update_cached_value("a", 10)
        assert s.validation_state == {"a": "valid", "b": "invalid", "c": "invalid"}
        assert s.cached_values["b"] is old["b"] and s.cached_values["c"] is old["c"]
    else:
        s.clear_cached_value("a")
        assert s.validation_state == {"a": "invalid", "b": "invalid", "c": "invalid"}
        assert set(s.cached_values) == {"b", "c"}
    assert s.get_cached_value("b") is None and s.get_cached_value("c") is None
    assert s.c() == (12 if how == "update" else 3)
    assert s.runs == {"a": 1 if how == "update" else 2, "b": 2, "c": 2}
    assert set(s.validation_state.values()) == {"valid"}


def test_diamond_invalidation_reaches_every_path_once():
    s = Diamond()
    assert s.top() == 5
    s.update_cached_value("base", 10)
    assert s.validation_state == {"base": "valid", "left": "invalid", "right": "invalid", "top": "invalid"}
    assert s.top() == 50
    assert s.runs == {"base": 1, "left": 2, "right": 2, "top": 2}
    # Updating a middle entry leaves the other side and the base alone.
    s.update_cached_value("left", 0)
    assert s.validation_state == {"base": "valid", "left": "valid", "right": "valid", "top": "invalid"}
    assert s.top() == 30


def test_clear_cache():
    s = Store()
    assert s.clear_cache() is None
    s.d()
    s.uncached()
    s.f(1)
    graph = s.dependency_graph
    states = s.validation_state
    assert s.clear_cache() is None
    assert s.cached_values == {}
    # Every key is now invalid without a value and is forgotten, but for the permanent mark.
    kept = {k for k, v in states.items() if v == "permanently invalid"}
    assert kept == {"uncached"}
    assert s.validation_state == {k: "permanently invalid" for k in kept}
    assert s.dependency_graph == {k: v & kept for k, v in graph.items() if k in kept}
    assert s.get_cached_value("m") is None  # a forgotten key reads as a cleared one
    assert s.is_cached("f", {"x": 1, "y": 2}) is False
    runs = dict(s.runs)
    s.d()
    s.f(1)
    assert s.runs["d"] == runs["d"] + 1 and s.runs["m"] == runs["m"] + 1 and s.runs["f"] == runs["f"] + 1
    # The keys come back with their states and their edges.
    assert s.validation_state == states
    assert s.dependency_graph == graph


# --- finalizers of released values -------------------------------------------------------------




class WithFinalizer(CorvaneBase):
    def __init__(self, action):
        self.log = []
        self.action = action

    @corvaned()
    def m(self):
        return Finalized(lambda: self.action(self), self.log)

    @corvaned()
    def other(self):
        return 1


@pytest.mark.parametrize(
    "release",
    [lambda s: s.clear_cache(), lambda s: s.clear_cached_value("m"), lambda s: s.update_cached_value("m", 0)],
    ids=["clear_cache", "clear_cached_value", "update_cached_value"],
)
@pytest.mark.parametrize(
    "action, message",
    [
        (lambda s: s.cached_values, "Already mutably borrowed"),
        (lambda s: s.validation_state, "Already mutably borrowed"),
        (lambda s: s.get_cached_value("other"), "Already borrowed"),
        (lambda s: s.clear_cache(), "Already borrowed"),
        (lambda s: s.other(), "Already borrowed"),
    ],
    ids=["cached_values", "validation_state", "get_cached_value", "clear_cache", "cached-call"],
)
def test_finalizer_reentering_during_release(release, action, message):
    s = WithFinalizer(action)
    s.other()
    s.m()
    assert s.log == []
    assert release(s) is None
    assert s.log == [message]
    assert "m" not in s.cached_values or s.cached_values["m"] == 0
    assert s.other() == 1
    assert s.get_cached_value("other") == 1
