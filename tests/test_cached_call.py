"""Behaviour of one call of a decorated method: hits, misses, refusals, dependencies."""

from collections import Counter

import pytest

from corvane import CorvaneBase, automagically_corvaned, corvaned


class Boom(Exception):
    pass


class Counted(CorvaneBase):
    """Base for test classes: counts how often each method body ran."""

    def __init__(self):
        self.runs = Counter()


# --- hits, misses, refusals -------------------------------------------------------------------


class Simple(Counted):
    @corvaned()
    def m(self):
        self.runs["m"] += 1
        return object()

    @corvaned()
    def f(self, x):
        self.runs["f"] += 1
        return [x]


def test_hit_returns_the_object_of_the_first_call():
    s = Simple()
    first = s.m()
    assert s.m() is first
    assert Simple.m(s) is first  # the class attribute with the instance first takes the same path
    fx1, fx2 = s.f(1), s.f(2)
    assert fx1 is not fx2
    assert s.f(1) is fx1 and s.f(x=2) is fx2
    assert s.runs == {"m": 1, "f": 2}
    other = Simple()
    assert other.m() is not first  # stores are per instance
    assert other.runs == {"m": 1}


class NotABase:
    @corvaned()
    def m(self):
        raise AssertionError("must not run")


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: Simple.m(), ValueError, "corvaned can only be used as an instance method decorator"),
        (lambda: Simple.m(5), TypeError, "The decorated method's class must inherit from CorvaneBase"),
        (lambda: Simple.f(object(), 1), TypeError, "The decorated method's class must inherit from CorvaneBase"),
        (lambda: NotABase().m(), TypeError, "The decorated method's class must inherit from CorvaneBase"),
    ],
)
def test_refused_calls(call, exc, message):
    for _ in range(2):  # refused on every call
        with pytest.raises(exc) as info:
            call()
        assert type(info.value) is exc
        assert str(info.value) == message


def test_use_cache_false_runs_every_time_and_stores_nothing():
    class C(Counted):
        @corvaned(use_cache=False)
        def m(self):
            self.runs["m"] += 1
            return object()

    c = C()
    a, b = c.m(), c.m()
    assert a is not b
    assert c.runs["m"] == 2
    assert c.cached_values == {}
    assert c.validation_state == {"m": "permanently invalid"}
    assert c.is_cached("m", None) is False


def test_raising_method_stores_nothing_and_runs_again():
    err = Boom("first")

    class C(Counted):
        @corvaned()
        def m(self):
            self.runs["m"] += 1
            raise err

    c = C()
    for n in (1, 2):
        with pytest.raises(Boom) as info:
            c.m()
        assert info.value is err
        assert c.runs["m"] == n
        assert c.validation_state == {"m": "invalid"}
        assert c.cached_values == {}


# --- dependencies -----------------------------------------------------------------------------


class Declared(Counted):
    @corvaned()
    def base(self):
        self.runs["base"] += 1
        return 1

    @corvaned(dependencies=["base"])
    def top(self):
        self.runs["top"] += 1
        return self.base() + 1


class Discovered(Counted):
    @corvaned()
    def base(self):
        self.runs["base"] += 1
        return 1

    # Tracking is off, so the edge can only come from reading the source.
    @automagically_corvaned(track_runtime_dependencies=False)
    def top(self):
        self.runs["top"] += 1
        return self.base() + 1


class Tracked(Counted):
    @corvaned()
    def base(self):
        self.runs["base"] += 1
        return 1

    @corvaned(track_runtime_dependencies=True)
    def top(self):
        self.runs["top"] += 1
        return self.helper()

    def helper(self):  # plain method in between: the edge is recorded all the same
        return self.base() + 1


@pytest.mark.parametrize("cls", [Declared, Discovered, Tracked])
def test_dependency_invalidation_recomputes_only_the_dependent(cls):
    c = cls()
    assert c.top() == 2
    assert c.runs == {"base": 1, "top": 1}
    assert c.dependency_graph == {"base": {"top"}, "top": set()}
    assert c.validation_state == {"base": "valid", "top": "valid"}

    c.update_cached_value("base", 10)
    assert c.validation_state == {"base": "valid", "top": "invalid"}
    assert c.top() == 11
    assert c.runs == {"base": 1, "top": 2}
    assert c.top() == 11
    assert c.runs == {"base": 1, "top": 2}

    c.clear_cached_value("base")
    assert c.validation_state == {"base": "invalid", "top": "invalid"}
    assert c.top() == 2
    assert c.runs == {"base": 2, "top": 3}
    assert c.validation_state == {"base": "valid", "top": "valid"}


def test_declared_dependency_with_keywords():
    class C(Counted):
        @corvaned()
        def scaled(self, k):
            self.runs["scaled"] += 1
            return 10 * k

        @corvaned(dependencies=[("scaled", {"k": 2})])
        def top(self):
            self.runs["top"] += 1
            return self.scaled(2) + 1

    c = C()
    assert c.top() == 21
    skey = ("scaled", (("k", 2),))
    assert c.dependency_graph == {skey: {"top"}, "top": set()}
    c.update_cached_value("scaled", 0, k=2)
    assert c.validation_state == {skey: "valid", "top": "invalid"}
    assert c.top() == 1
    assert c.runs == {"scaled": 1, "top": 2}


def test_no_tracking_records_no_edge():
    class C(Counted):
        @corvaned()
        def base(self):
            self.runs["base"] += 1
            return 1

        @corvaned()
        def top(self):
            self.runs["top"] += 1
            return self.base() + 1

    c = C()
    assert c.top() == 2
    assert c.dependency_graph == {"base": set(), "top": set()}
    c.clear_cached_value("base")
    # Nothing depends on the cleared key, so it is forgotten; top stays valid.
    assert c.validation_state == {"top": "valid"}
    assert c.top() == 2
    assert c.runs == {"base": 1, "top": 1}


def test_edge_recorded_when_callee_is_a_hit():
    c = Tracked()
    assert c.base() == 1
    assert c.top() == 2
    assert c.runs == {"base": 1, "top": 1}
    assert c.dependency_graph == {"base": {"top"}, "top": set()}
    c.update_cached_value("base", 5)
    assert c.validation_state["top"] == "invalid"


class NeverComputed(Counted):
    @corvaned()
    def dep(self):
        self.runs["dep"] += 1
        return 0

    @corvaned(dependencies=["dep"])
    def declared(self):
        self.runs["declared"] += 1
        return object()

    @automagically_corvaned(track_runtime_dependencies=False)
    def discovered(self):
        self.runs["discovered"] += 1
        if self.runs["discovered"] < 0:
            return self.dep()
        return object()

    @corvaned(dependencies=["not_a_cached_method"])
    def undecorated(self):
        self.runs["undecorated"] += 1
        return object()


@pytest.mark.parametrize("name, dep", [("declared", "dep"), ("discovered", "dep"), ("undecorated", "not_a_cached_method")])
def test_never_computed_dependency_makes_method_permanently_invalid(name, dep):
    c = NeverComputed()
    method = getattr(c, name)
    a = method()
    assert c.validation_state == {name: "permanently invalid"}
    assert c.dependency_graph == {dep: {name}, name: set()}
    assert c.cached_values == {}
    b = method()
    assert a is not b
    if dep == "dep":
        c.dep()  # computing the dependency later does not rescue it
    assert method() is not b
    assert c.runs[name] == 3
    assert c.validation_state[name] == "permanently invalid"


def test_self_recursive_method_with_tracking():
    class Fib(Counted):
        @corvaned(track_runtime_dependencies=True)
        def fib(self, n):
            self.runs[n] += 1
            return n if n < 2 else self.fib(n - 1) + self.fib(n - 2)

    f = Fib()
    assert f.fib(6) == 8
    assert f.runs == {n: 1 for n in range(7)}
    key = lambda n: ("fib", (("n", n),))  # noqa: E731
    assert set(f.validation_state.values()) == {"valid"}
    assert f.dependency_graph[key(4)] == {key(5), key(6)}
    f.update_cached_value("fib", 100, n=4)
    states = f.validation_state
    assert [states[key(n)] for n in range(7)] == ["valid"] * 5 + ["invalid"] * 2
    assert f.fib(6) == (100 + 2) + 100  # fib(5) = fib(4) + fib(3), fib(6) = fib(5) + fib(4)
    assert f.runs == {0: 1, 1: 1, 2: 1, 3: 1, 4: 1, 5: 2, 6: 2}


def test_method_calling_itself_in_source_is_recomputed_every_time():
    class C(Counted):
        @automagically_corvaned()
        def m(self):
            self.runs["m"] += 1
            if self.runs["m"] < 0:
                return self.m()
            return self.runs["m"]

    c = C()
    assert [c.m(), c.m(), c.m()] == [1, 2, 3]
    assert c.dependency_graph == {"m": {"m"}}
    assert c.validation_state == {"m": "invalid"}
    assert c.cached_values == {}


def test_cache_api_is_usable_from_inside_a_body():
    class C(Counted):
        @corvaned()
        def inner(self):
            return "inner"

        @corvaned(track_runtime_dependencies=True)
        def outer(self):
            self.inner()
            seen = {
                "states": self.validation_state,
                "values": self.cached_values,
                "graph": self.dependency_graph,
                "get": self.get_cached_value("inner"),
                "is_cached": self.is_cached("inner", None),
            }
            self.update_cached_value("inner", "replaced")
            seen["after update"] = self.get_cached_value("inner")
            return seen

    c = C()
    seen = c.outer()
    assert seen["states"] == {"inner": "valid", "outer": "invalid"}
    assert seen["values"] == {"inner": "inner"}
    assert seen["graph"] == {"inner": {"outer"}, "outer": set()}
    assert seen["get"] == "inner" and seen["is_cached"] is True
    assert seen["after update"] == "replaced"
    # Its dependency was updated while it ran: its result is returned but not kept.
    assert c.validation_state == {"inner": "valid", "outer": "invalid"}
    again = c.outer()
    assert again is not seen and again["get"] == "replaced"


def test_async_method_caches_its_coroutine_object():
    class C(Counted):
        @corvaned()
        async def fetch(self, x):
            self.runs["fetch"] += 1
            return x * 2

    c = C()
    co = c.fetch(21)
    assert c.fetch(21) is co
    assert c.cached_values == {("fetch", (("x", 21),)): co}
    other = c.fetch(1)
    assert other is not co
    assert c.runs["fetch"] == 0  # the body runs only when the coroutine is driven
    with pytest.raises(StopIteration) as info:
        co.send(None)
    assert info.value.value == 42
    other.close()


# --- the call stack after every kind of exit ---------------------------------------------------


class Exits(Counted):
    @corvaned(track_runtime_dependencies=True)
    def boom(self):
        raise Boom()

    @corvaned(track_runtime_dependencies=True)
    def plain(self):
        return 1

    @corvaned(track_runtime_dependencies=True, use_cache=False)
    def uncached(self):
        return 1

    @corvaned(track_runtime_dependencies=True)
    def outer_raises(self):
        return self.boom()

    @corvaned(track_runtime_dependencies=True)
    def outer_catches(self):
        try:
            self.boom()
        except Boom:
            pass
        return self.inner_probe()

    @corvaned()
    def inner_probe(self):
        return 2

    @corvaned()
    def probe(self):
        return 3


def _raises(fn, exc):
    with pytest.raises(exc):
        fn()


@pytest.mark.parametrize(
    "run",
    [
        lambda e: e.plain(),  # miss
        lambda e: (e.plain(), e.plain()),  # hit
        lambda e: e.uncached(),
        lambda e: _raises(e.boom, Boom),
        lambda e: _raises(e.outer_raises, Boom),
        lambda e: _raises(lambda: e.plain(1), TypeError),  # refused by binding
        lambda e: e.outer_catches(),
    ],
    ids=["miss", "hit", "uncached", "raises", "nested-raises", "bad-arguments", "nested-caught"],
)
def test_call_stack_is_empty_after_exit(run):
    e = Exits()
    run(e)
    e.probe()
    graph = e.dependency_graph
    assert graph["probe"] == set()
    assert all("probe" not in deps for deps in graph.values()), graph


def test_caught_nested_exception_leaves_caller_frame_on_top():
    e = Exits()
    assert e.outer_catches() == 2
    assert e.dependency_graph == {"boom": {"outer_catches"}, "inner_probe": {"outer_catches"}, "outer_catches": set()}
    # boom stayed invalid, so outer_catches is not stored
    assert e.validation_state == {"boom": "invalid", "inner_probe": "valid", "outer_catches": "invalid"}
