"""How calls become keys: normalisation, hashing and matching of argument values."""

import sys
from collections import Counter

import pytest

from corvane import CorvaneBase, corvaned
from support import FROZENDICT


class Boom(Exception):
    pass


class Keys(CorvaneBase):
    def __init__(self):
        self.runs = Counter()

    @corvaned()
    def area(self, width, height=2):
        self.runs["area"] += 1
        return [width * height]

    @corvaned()
    def one(self, x):
        self.runs["one"] += 1
        return object()

    @corvaned()
    def rest(self, a, *rest):
        self.runs["rest"] += 1
        return object()

    @corvaned()
    def kw(self, **options):
        self.runs["kw"] += 1
        return object()

    @corvaned()
    def noarg(self):
        return object()


def test_positional_keyword_and_default_forms_share_one_key():
    k = Keys()
    first = k.area(3)
    for again in (k.area(width=3), k.area(3, 2), k.area(3, height=2), k.area(height=2, width=3)):
        assert again is first
    assert k.runs["area"] == 1
    assert list(k.validation_state) == [("area", (("height", 2), ("width", 3)))]
    assert k.area(3, 4) is not first
    assert k.runs["area"] == 2


def test_equal_and_equal_hash_values_share_one_entry():
    k = Keys()
    first = k.one(1)
    assert k.one(1.0) is first
    assert k.one(True) is first
    assert k.runs["one"] == 1
    (key,) = k.validation_state
    assert key == ("one", (("x", 1),))
    assert type(key[1][0][1]) is int  # the first spelling is the one kept


def test_variable_positional_enters_the_key_as_a_tuple():
    k = Keys()
    k.rest(1, 2, 3)
    k.rest(1)
    assert set(k.validation_state) == {("rest", (("a", 1), ("rest", (2, 3)))), ("rest", (("a", 1), ("rest", ())))}
    assert k.is_cached("rest", {"a": 1, "rest": (2, 3)}) is True


def test_variable_keyword_method_is_never_cacheable():
    k = Keys()
    for call in (lambda: k.kw(), lambda: k.kw(a=1)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == "unhashable type: 'dict'"
    assert k.runs["kw"] == 0
    assert k.validation_state == {}


def test_first_parameter_not_named_self_stays_in_the_key():
    class C(CorvaneBase):
        @corvaned()
        def m(this, x):
            return x

    c = C()
    assert c.m(1) == 1
    assert list(c.validation_state) == [("m", (("this", c), ("x", 1)))]
    assert c.get_cached_value("m", this=c, x=1) == 1
    with pytest.raises(KeyError) as info:
        c.get_cached_value("m", x=1)
    assert info.value.args[0] == "No cache key found for provided signature"


def test_keyword_self_is_ignored_by_access_methods():
    k = Keys()
    first = k.one(5)
    assert k.get_cached_value("one", self=object(), x=5) is first
    assert k.is_cached("one", {"self": 1, "x": 5}) is True
    plain = k.noarg()
    assert k.get_cached_value("noarg", self=0) is plain
    k.update_cached_value("noarg", "new", self=0)
    assert k.noarg() == "new"


def test_key_uses_the_recorded_function_name():
    def original(self):
        return object()

    class Base(CorvaneBase):
        alias = corvaned()(original)

        @corvaned()
        def m(self):
            return "base"

    class Sub(Base):
        @corvaned()
        def m(self):
            return "sub"

    s = Sub()
    s.alias()
    assert list(s.validation_state) == ["original"]
    assert s.m() == "sub"
    assert Base.m(s) == "sub"  # same recorded name, same key, served from the store


class SameHash:
    """Equal hash for all instances, equality by identity."""

    def __hash__(self):
        return 1


def test_equal_hash_unequal_values_get_separate_entries():
    k = Keys()
    a, b = SameHash(), SameHash()
    ra, rb = k.one(a), k.one(b)
    assert ra is not rb
    assert k.one(a) is ra and k.one(b) is rb
    assert k.runs["one"] == 2
    assert len(k.validation_state) == 2


class RaisingEq:
    def __init__(self, h=7):
        self.h = h
        self.armed = False
        self.calls = []

    def __hash__(self):
        return self.h

    def __eq__(self, other):
        self.calls.append(other)
        if self.armed:
            raise Boom(self)
        return self is other


def test_raising_eq_of_stored_key_fails_a_colliding_call():
    k = Keys()
    stored = RaisingEq()
    first = k.one(stored)
    stored.armed = True
    newcomer = RaisingEq()
    newcomer.armed = True
    before = k.validation_state
    for call in (lambda: k.one(newcomer), lambda: k.get_cached_value("one", x=newcomer)):
        with pytest.raises(Boom) as info:
            call()
        assert info.value.args[0] is stored  # the stored key is the left operand
    assert newcomer.calls == []
    assert k.validation_state == before
    assert k.runs["one"] == 1
    # The very same object matches by identity, without calling __eq__.
    stored.calls.clear()
    assert k.one(stored) is first
    assert k.get_cached_value("one", x=stored) is first
    assert stored.calls == []
    # A key of another hash never meets the stored one.
    other = RaisingEq(h=8)
    other.armed = True
    k.one(other)
    assert k.runs["one"] == 2


class RaisingHash:
    def __hash__(self):
        raise Boom("hash")


def test_raising_hash_fails_before_anything_is_registered():
    k = Keys()
    for call in (lambda: k.one(RaisingHash()), lambda: k.get_cached_value("one", x=RaisingHash())):
        with pytest.raises(Boom):
            call()
    assert k.runs["one"] == 0
    assert k.validation_state == {}


@pytest.mark.parametrize("value", [[1], {"a": 1}, {1}, bytearray(b"x")])
def test_unhashable_argument_is_refused(value):
    k = Keys()
    with pytest.raises(TypeError) as info:
        k.one(value)
    assert str(info.value) == f"unhashable type: '{type(value).__name__}'"
    assert k.runs["one"] == 0
    assert k.validation_state == {}
    k.one(1)
    with pytest.raises(TypeError):
        k.get_cached_value("one", x=value)


def test_a_frozendict_argument_enters_the_key():
    k = Keys()
    if sys.version_info < (3, 15):
        # No hashable mapping among the built-ins: a mapping argument is refused (above).
        assert FROZENDICT is None
        return
    # 3.15's frozendict hashes by its items, in any order.
    given = FROZENDICT(a=1, b=2)
    first = k.one(given)
    assert k.one(FROZENDICT(b=2, a=1)) is first
    assert k.get_cached_value("one", x=FROZENDICT(b=2, a=1)) is first
    assert k.runs["one"] == 1
    (key,) = k.validation_state
    assert key == ("one", (("x", given),))
    assert key[1][0][1] is given  # the first spelling is the one kept
    # An equal dict still cannot be hashed, so it cannot look the entry up; nor can a frozendict
    # holding an unhashable value be a key.
    for call, unhashable in (
        (lambda: k.get_cached_value("one", x={"a": 1, "b": 2}), "dict"),
        (lambda: k.one(FROZENDICT(a=[1])), "list"),
    ):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == f"unhashable type: '{unhashable}'"
    assert k.runs["one"] == 1
    assert list(k.validation_state) == [key]



class Reentrant:
    """Collides with an equal-hash key; its __eq__ uses the cache of the instance."""

    def __init__(self):
        self.action = None

    def __hash__(self):
        return 11

    def __eq__(self, other):
        if self.action is not None:
            self.action()
        return self is other


SERVED = None

# What a stored key's __eq__ does to the instance, and what that meets when the __eq__ runs in a
# cached call's lookup (a read: the store is shared) and in an access method's (which holds the
# store exclusively). Reads go on under a shared hold; every change is refused.
REENTRY = {
    "hit": (lambda k: k.noarg(), SERVED, "Already borrowed"),
    "property": (lambda k: k.validation_state, SERVED, "Already mutably borrowed"),
    "miss": (lambda k: k.area(99), "Already borrowed", "Already borrowed"),
    "access-method": (lambda k: k.is_cached("noarg", None), "Already borrowed", "Already borrowed"),
    "update": (lambda k: k.update_cached_value("noarg", 1), "Already borrowed", "Already borrowed"),
    "clear-value": (lambda k: k.clear_cached_value("noarg"), "Already borrowed", "Already borrowed"),
    "clear-cache": (lambda k: k.clear_cache(), "Already borrowed", "Already borrowed"),
    "load": (lambda k: k.load_cache({}), SERVED, SERVED),  # loads nothing, so changes nothing
}


@pytest.mark.parametrize("action, in_call, in_lookup", REENTRY.values(), ids=REENTRY.keys())
@pytest.mark.parametrize("outer", ["call", "lookup"])
def test_eq_reentering_the_instance_reads_but_cannot_change_it(action, in_call, in_lookup, outer):
    k = Keys()
    k.noarg()
    stored = Reentrant()
    first = k.one(stored)
    seen = []

    def act():
        try:
            action(k)
            seen.append(SERVED)
        except RuntimeError as e:
            seen.append(str(e))

    stored.action = act
    newcomer = Reentrant()
    before = (k.validation_state, k.cached_values, k.dependency_graph)
    if outer == "call":
        k.one(newcomer)  # not equal to the stored key: a miss, computed once
        expected = in_call
    else:
        with pytest.raises(KeyError):
            k.get_cached_value("one", x=newcomer)
        expected = in_lookup
    # The __eq__ ran once, in the lookup: where the call went on to intern its key, the lookup's
    # finding was kept and nothing was compared again.
    assert seen == [expected]
    stored.action = None
    if outer == "lookup":
        assert (k.validation_state, k.cached_values, k.dependency_graph) == before
    else:
        # Only the call's own new entry was added: a refused change changed nothing.
        for report in (k.validation_state, k.cached_values, k.dependency_graph):
            assert len(report) == len(before[0]) + 1
        assert {key: k.validation_state[key] for key in before[0]} == before[0]
        assert {key: k.cached_values[key] for key in before[1]} == before[1]
    assert k.one(stored) is first
    k.one(newcomer)
    assert k.runs["one"] == 2
    assert "area" not in k.runs


def test_keys_are_sorted_by_code_point_of_the_name():
    # U+FA0E sorts before U+20000 by code point (and by UTF-8 bytes), but after it in UTF-16.
    names = ["z", "é", "a", "ab", "A", "_", "ω", "я", "中", "\U00020000", "가", "\ufa0e"]
    namespace = {}
    exec(f"def m(self, {', '.join(names)}):\n    return 'ok'\n", namespace)

    class C(CorvaneBase):
        m = corvaned()(namespace["m"])

    c = C()
    args = {n: i for i, n in enumerate(names)}
    assert c.m(**args) == "ok"
    ((name, pairs),) = c.validation_state
    assert name == "m"
    assert [p[0] for p in pairs] == sorted(names)
    assert [p[0].encode() for p in pairs] == sorted(n.encode() for n in names)
    assert all(v == args[n] for n, v in pairs)
    assert c.get_cached_value("m", **dict(reversed(list(args.items())))) == "ok"


def test_annotated_method_keys_stay_the_same_across_calls():
    # Every spelling of the call binds directly, without evaluating the annotations, to one key
    # with every name paired with its own value.
    class Annotated(CorvaneBase):
        @corvaned()
        def m(self, count: int, fee: float = 0.5, *, label: str = "z") -> list:
            return [count, fee, label]

    a = Annotated()
    first = a.m(1)
    assert a.m(1) is first
    assert a.m(count=1, fee=0.5, label="z") is first
    assert a.validation_state == {("m", (("count", 1), ("fee", 0.5), ("label", "z"))): "valid"}
    assert a.get_cached_value("m", count=1, fee=0.5, label="z") is first


def test_keyword_dict_with_several_items_keeps_names_with_their_values():
    class Deps(CorvaneBase):
        @corvaned(dependencies=[("b", {"yy": 2, "x": 1, "zzzzzzzzzzzzzzzzzzzzzzzz": 3})])
        def a(self):
            return 0

    d = Deps()
    d.a()
    assert d.dependency_graph == {
        ("b", (("x", 1), ("yy", 2), ("zzzzzzzzzzzzzzzzzzzzzzzz", 3))): {"a"},
        "a": set(),
    }


def test_reports_do_not_hash_the_arguments_of_a_key_again():
    # A key tuple caches its hash once hashed, so listing entries runs no argument __hash__.
    log = []

    class K:
        def __init__(self, v):
            self.v = v

        def __hash__(self):
            log.append(self.v)
            return hash(self.v)

        def __eq__(self, other):
            return isinstance(other, K) and other.v == self.v

    class A(CorvaneBase):
        @corvaned()
        def g(self, a, b):
            return 1

    a = A()
    a.g(K(1), K(2))
    log.clear()
    a.cached_values, a.validation_state, a.dependency_graph
    assert log == []


class Counted:
    """A value with its own __hash__ and __eq__, counting the calls of each."""

    def __init__(self, v, log):
        self.v, self.log = v, log

    def __hash__(self):
        self.log.append("hash")
        return hash(self.v)

    def __eq__(self, other):
        self.log.append("eq")
        return isinstance(other, Counted) and other.v == self.v


# Second calls that must find the first call's entry, each argument given again as another
# object, an equal value of another type, or one whose hash or equality is its own.
SECOND_CALLS = [
    ("the very objects", lambda: (3, "s"), lambda: (3, "s")),
    ("an int beyond one machine word", lambda: (10**30, 2.5), lambda: (10**30 + 0, 2.5)),
    ("a float made anew", lambda: (1.5, b"x"), lambda: (float("1.5"), b"x")),
    ("a str made anew", lambda: ("ab", None), lambda: ("".join(["a", "b"]), None)),
    ("True for 1", lambda: (1, False), lambda: (True, 0)),
    ("1.0 for 1", lambda: (1, 2), lambda: (1.0, 2)),
    ("an int subclass", lambda: (5, 6), lambda: (type("I", (int,), {})(5), 6)),
    ("a tuple", lambda: ((1, 2), 3), lambda: ((1, 2), 3)),
]


@pytest.mark.parametrize("first, second", [c[1:] for c in SECOND_CALLS], ids=[c[0] for c in SECOND_CALLS])
def test_a_positional_call_finds_an_equal_key(first, second):
    runs = []

    class P(CorvaneBase):
        @corvaned()
        def f(self, a, b=0):
            runs.append(a)
            return object()

    p = P()
    value = p.f(*first())
    for _ in range(2):
        assert p.f(*second()) is value
    assert len(runs) == 1
    assert p.f(first()[0], "another") is not value


def test_a_positional_hit_hashes_an_argument_with_its_own_hash_once():
    log = []
    k = Keys()
    value = k.one(Counted(1, log))
    log.clear()
    assert k.one(Counted(1, log)) is value
    assert log == ["hash", "eq"]
    log.clear()
    stored = next(iter(k.validation_state))[1][0][1]
    assert k.one(stored) is value  # the stored object itself: nothing to compare
    assert log == ["hash"]


def test_a_default_of_a_type_with_its_own_hash_is_hashed_on_every_call():
    log = []
    default = Counted(0, log)

    class D(CorvaneBase):
        @corvaned()
        def f(self, x, y=default):
            return object()

    d = D()
    first = d.f(1)
    log.clear()
    assert d.f(1) is first
    assert d.f(1, default) is first
    assert log == ["hash", "hash"]
