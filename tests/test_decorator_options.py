"""Decorator objects: option defaults and conversion, the parsing of declared
dependencies into call keys, and what applying an options object builds."""

import functools

import pytest

from corvane import CorvaneBase, automagically_corvaned, corvaned


def m(self):
    return 0


def after_one_call(decorated):
    class C(CorvaneBase):
        pass

    C.m = decorated
    obj = C()
    assert obj.m() == 0
    return obj


class Deps(list):
    pass


class Pair(tuple):
    pass


class Kw(dict):
    pass


M_ONLY = {"m": set()}
DECLARED = [
    ("omitted", {}, M_ONLY),
    ("none", {"dependencies": None}, M_ONLY),
    ("empty", {"dependencies": []}, M_ONLY),
    ("names_and_pairs", {"dependencies": ["a", ("b", {"x": 1})]},
     {"m": set(), "a": {"m"}, ("b", (("x", 1),)): {"m"}}),
    ("empty_dict_pair", {"dependencies": [("a", {})]}, {"m": set(), "a": {"m"}}),
    ("sorted_keywords", {"dependencies": [("b", {"y": 2, "x": 1})]},
     {"m": set(), ("b", (("x", 1), ("y", 2))): {"m"}}),
    ("self_dropped", {"dependencies": [("b", {"self": 0, "x": 1})]}, {"m": set(), ("b", (("x", 1),)): {"m"}}),
    ("duplicates", {"dependencies": ["a", "a", ("a", {})]}, {"m": set(), "a": {"m"}}),
    ("subclasses", {"dependencies": Deps([Pair(("b", Kw(x=1))), "a"])},
     {"m": set(), "a": {"m"}, ("b", (("x", 1),)): {"m"}}),
    ("self_dependency", {"dependencies": ["m"]}, {"m": {"m"}}),
]


@pytest.mark.parametrize("variant", [corvaned, automagically_corvaned])
@pytest.mark.parametrize(("options", "graph"), [r[1:] for r in DECLARED], ids=[r[0] for r in DECLARED])
def test_declared_dependencies_become_call_keys(variant, options, graph):
    obj = after_one_call(variant(**options)(m))
    assert obj.dependency_graph == graph
    # Declared dependencies get no state of their own; never computed, they make m
    # permanently invalid (a self-dependency leaves it invalid).
    expected = "valid" if graph == M_ONLY else "permanently invalid"
    if graph == {"m": {"m"}}:
        expected = "invalid"
    assert obj.validation_state == {"m": expected}
    assert obj.cached_values == ({"m": 0} if expected == "valid" else {})


@pytest.mark.parametrize(
    ("variant", "tracks"), [(corvaned, False), (automagically_corvaned, True)], ids=["corvaned", "automagic"]
)
def test_defaults(variant, tracks):
    class C(CorvaneBase):
        runs = 0

        @corvaned()
        def b(self):
            return 1

        @variant(dependencies=[])
        def a(self):
            C.runs += 1
            return self.b()

    obj = C()
    assert obj.a() == 1 and obj.a() == 1
    assert C.runs == 1  # use_cache defaults to True
    assert obj.dependency_graph["b"] == ({"a"} if tracks else set())
    assert obj.dump_cache() == {}  # serialisable defaults to False


@pytest.mark.parametrize(
    ("make", "note"),
    [
        (lambda: corvaned(use_cache=1, dependencies=5), "use_cache"),
        (lambda: corvaned(serialisable=0, track_runtime_dependencies=0), "track_runtime_dependencies"),
        (lambda: automagically_corvaned(serialisable=0, use_cache=0, track_runtime_dependencies=0), "use_cache"),
        (lambda: corvaned(dependencies=[1], serialisable=0), "serialisable"),
        (lambda: automagically_corvaned(dependencies=("a",), track_runtime_dependencies=1),
         "track_runtime_dependencies"),
    ],
    ids=["use_cache_before_dependencies", "track_before_serialisable", "use_cache_first",
         "serialisable_before_dependencies", "track_before_dependencies"],
)
def test_conversion_order(make, note):
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == "'int' object is not an instance of 'bool'"
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_keyword_dict_is_the_callers_own_and_read_at_decoration():
    kw = {"x": 1}
    opts = corvaned(dependencies=[("b", kw)])
    kw["x"] = 2
    decorated = opts(m)
    kw["x"] = 3
    assert after_one_call(decorated).dependency_graph == {"m": set(), ("b", (("x", 2),)): {"m"}}
    # A later application reads the dict again.
    assert after_one_call(opts(m)).dependency_graph == {"m": set(), ("b", (("x", 3),)): {"m"}}


def test_list_is_read_by_its_own_items():
    class Tricky(list):
        def __iter__(self):
            raise AssertionError("iterated")

        def __getitem__(self, i):
            raise AssertionError("indexed")

        def __len__(self):
            raise AssertionError("measured")

    obj = after_one_call(corvaned(dependencies=Tricky(["a", ("b", {})]))(m))
    assert obj.dependency_graph == {"m": set(), "a": {"m"}, "b": {"m"}}


def unhashable_message():
    with pytest.raises(TypeError) as info:
        hash(("b", (("x", []),)))
    return str(info.value)


@pytest.mark.parametrize(
    ("kw", "message"),
    [({"x": []}, unhashable_message()), ({1: 2}, "'int' object is not an instance of 'str'")],
    ids=["unhashable_value", "non_str_name"],
)
@pytest.mark.parametrize("variant", [corvaned, automagically_corvaned])
def test_bad_keyword_dict_fails_when_applied(variant, kw, message):
    opts = variant(dependencies=[("b", kw)])  # accepted until its keys are built
    with pytest.raises(TypeError) as info:

        class C(CorvaneBase):
            @opts
            def f(self):
                return 0

    assert str(info.value) == message
    assert "C" not in locals()


def test_keys_are_built_before_the_serialisable_check():
    def two(self, x):
        return x

    with pytest.raises(TypeError, match="unhashable"):
        corvaned(serialisable=True, dependencies=[("b", {"x": []})])(two)
    with pytest.raises(ValueError, match="Serialisable method"):
        corvaned(serialisable=True, dependencies=[("b", {"x": 1})])(two)
    corvaned(dependencies=[("b", {"x": 1})])(two)


def test_one_options_object_decorates_many_functions():
    opts = corvaned(dependencies=["a"])

    def f(self):
        return 1

    def g(self):
        return 2

    first, second, again = opts(f), opts(g), opts(f)
    assert len({id(first), id(second), id(again)}) == 3
    assert type(first) is type(second) is type(again)

    class C(CorvaneBase):
        pass

    C.f, C.g, C.h = first, second, again
    obj = C()
    assert (obj.f(), obj.g(), obj.h()) == (1, 2, 1)
    # Keys use the function's name, so h shares f's entry.
    assert obj.dependency_graph == {"a": {"f", "g"}, "f": set(), "g": set()}


@pytest.mark.parametrize("variant", [corvaned, automagically_corvaned])
@pytest.mark.parametrize("serialisable", [False, True])
def test_callable_without_name(variant, serialisable):
    part = functools.partial(m)
    with pytest.raises(AttributeError) as expected:
        part.__name__
    with pytest.raises(AttributeError) as info:
        variant(serialisable=serialisable)(part)
    assert str(info.value) == str(expected.value)


def test_any_named_callable_can_be_decorated():
    class Callable:
        __name__ = "named"

        def __call__(this, self):
            return 42

    class C(CorvaneBase):
        m = corvaned()(Callable())

    obj = C()
    assert obj.m() == 42
    assert obj.cached_values == {"named": 42}


@pytest.mark.parametrize("variant", [corvaned, automagically_corvaned])
def test_a_decorated_method_is_not_decorated_again(variant):
    # It has its function's name, but its calls would be cached twice under one key.
    inner = corvaned()(m)
    with pytest.raises(TypeError) as info:
        variant(dependencies=[])(inner)
    assert str(info.value) == f"{variant.__name__}() cannot decorate a CorvaneDecorator: 'm' is a cached method already"
