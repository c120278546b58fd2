"""Keys as the store keeps them: one entry per distinct call, whichever way the key reached it.

A key can be made by the direct binding of a call, by `inspect` (for a function it cannot bind
directly), by an access method's keywords, by a declared dependency or by loading. Each of these
describes the key's method name and parameter names with an object of its own; the keys must
still meet as the tuples they stand for would.
"""

import gc
import weakref

import pytest

from corvane import CorvaneBase, corvaned


class Arg:
    """A hashable argument that records the equality tests run on it, and can be weakly referenced."""

    log = []

    def __init__(self, n, on_eq=None, tag=None):
        self.n, self.on_eq, self.tag = n, on_eq, tag

    def __hash__(self):
        return hash(self.n)

    def __eq__(self, other):
        Arg.log.append((self.tag, getattr(other, "tag", other)))
        if self.on_eq is not None:
            self.on_eq()
        return isinstance(other, Arg) and other.n == self.n

    def __repr__(self):
        return f"Arg({self.n})"


def make_class(**decorator_options):
    runs = []

    def f(self, a, b=2, *rest, c, d=4):
        runs.append((a, b, rest, c, d))
        return len(runs)

    class C(CorvaneBase):
        @corvaned(dependencies=[("f", {"a": 1, "b": 2, "rest": (), "c": 3, "d": 4})])
        def g(self):
            return self.f(1, c=3)

        @corvaned(serialisable=True)
        def h(self):
            return "h"

    C.f = corvaned(**decorator_options)(f)
    C.func = staticmethod(f)
    return C, runs


KEY = ("f", (("a", 1), ("b", 2), ("c", 3), ("d", 4), ("rest", ())))

# The same call written every way the signature allows, and the equal calls with equal values of
# other types (1.0 and True hash and compare equal to 1).
SAME_CALL = [
    ((1,), {"c": 3}),
    ((), {"a": 1, "c": 3}),
    ((1, 2), {"c": 3, "d": 4}),
    ((), {"d": 4, "c": 3, "b": 2, "a": 1}),
    ((1.0,), {"c": 3}),
    ((True, 2.0), {"c": 3.0}),
]


def test_every_form_of_one_call_meets_in_one_entry():
    C, runs = make_class()
    c = C()
    results = {c.f(*args, **kwargs) for args, kwargs in SAME_CALL}
    assert results == {1} and len(runs) == 1
    assert c.validation_state == {KEY: "valid"}
    # The stored key keeps the values of the first call, whatever the later ones passed.
    (key,) = c.cached_values
    assert key == KEY and [type(v) for _, v in key[1]] == [int, int, int, int, tuple]
    assert hash(key) == hash(KEY)


def test_keys_made_elsewhere_find_the_calls_entry():
    C, runs = make_class()
    c = C()
    assert c.g() == 1
    # The declared dependency of g is the very key of the call g made.
    assert c.dependency_graph[KEY] == {"g"}
    assert c.get_cached_value("f", a=1, b=2, rest=(), c=3, d=4) == 1
    assert c.is_cached("f", {"d": 4, "c": 3, "rest": (), "b": 2, "a": 1})
    c.update_cached_value("f", 10, a=1, b=2, rest=(), c=3, d=4)
    assert c.validation_state == {KEY: "valid", "g": "invalid"}
    assert c.g() == 10 and len(runs) == 1
    # Keys that name fewer or other parameters are other keys.
    with pytest.raises(KeyError, match="No cache key found"):
        c.get_cached_value("f", a=1, c=3)
    # Loading makes the key of a call without arguments, the same one a call makes.
    c.load_cache({"h": "loaded"})
    assert c.h() == "loaded"


def test_binding_through_inspect_meets_the_direct_bindings_entry():
    C, runs = make_class()
    c = C()
    assert c.f(1, c=3) == 1
    # Anything in the function's __dict__ sends binding to inspect, which builds the key (and the
    # description of its shape) itself.
    C.func.note = "anything"
    assert c.f(1, 2, c=3) == 1 and len(runs) == 1
    c2 = C()
    assert c2.f(1, c=3) == 2  # a key first made through inspect ...
    del C.func.note
    assert c2.f(1, c=3) == 2  # ... is met by the direct binding
    assert list(c.validation_state) == list(c2.validation_state) == [KEY]


def test_a_replaced_code_object_with_the_same_parameters_meets_the_old_entry():
    C, runs = make_class()
    c = C()
    assert c.f(1, c=3) == 1

    def other(self, a, b=2, *rest, c, d=4):
        return "other" if runs else None  # the same free variable as f's

    C.func.__code__ = other.__code__
    assert c.f(1, c=3) == 1  # the key is equal: still served
    assert c.f(2, c=3) == "other"
    assert len(c.validation_state) == 2


@pytest.mark.parametrize("where", ["cached call", "access method"])
def test_equality_tests_run_as_for_tuples(where):
    """The stored key's value is the left operand, once per candidate with an equal hash."""
    C, runs = make_class()
    c = C()
    first, second = Arg(7, tag="stored"), Arg(7, tag="new")
    c.f(first, c=3)
    Arg.log.clear()
    if where == "cached call":
        assert c.f(second, c=3) == 1
    else:
        assert c.get_cached_value("f", a=second, b=2, rest=(), c=3, d=4) == 1
    assert Arg.log == [("stored", "new")]
    assert len(runs) == 1
    # The very same object is found by identity: no equality test at all.
    Arg.log.clear()
    c.f(first, c=3)
    assert Arg.log == []


def test_an_equality_test_that_uses_the_instance_is_refused():
    C, runs = make_class()
    c = C()
    c.f(Arg(5), c=3)
    intruder = Arg(5)
    stored = next(v for _, v in next(iter(c.cached_values))[1] if isinstance(v, Arg))
    stored.on_eq = lambda: c.h()
    with pytest.raises(RuntimeError, match="Already borrowed"):
        c.f(intruder, c=3)
    stored.on_eq = None
    # Nothing was interned or run, and the store is free again.
    assert len(c.validation_state) == 1 and len(runs) == 1
    assert c.f(intruder, c=3) == 1


def test_a_hash_that_uses_the_instance_runs_before_the_store_is_taken():
    C, runs = make_class()
    c = C()

    class Hashing(Arg):
        def __hash__(self):
            c.h()  # the key is hashed before the call takes the store
            return 11

    assert c.f(Hashing(1), c=3) == 1
    assert c.validation_state["h"] == "valid"


def test_argument_objects_live_exactly_as_long_as_the_instance():
    C, runs = make_class()
    c = C()
    args = [Arg(i) for i in range(3)]
    refs = [weakref.ref(a) for a in args]
    for i in range(3):
        c.f(args[i], c=3)
    runs.clear()  # the method's own record of its arguments
    c.update_cached_value("f", "x", a=args[0], b=2, rest=(), c=3, d=4)
    report = c.validation_state  # report keys refer to the same objects
    del args, report
    gc.collect()
    assert all(r() is not None for r in refs)  # the keys hold them
    c.clear_cache()  # values go, and the keys that nothing refers to any more with them
    gc.collect()
    assert all(r() is None for r in refs)
    assert c.validation_state == {}


def test_argument_objects_of_kept_keys_live_as_long_as_the_instance():
    C, runs = make_class()
    c = C()
    args = [Arg(i) for i in range(3)]
    refs = [weakref.ref(a) for a in args]
    for i in range(3):
        c.f(args[i], c=3)
    runs.clear()
    report = c.validation_state
    del args, report
    gc.collect()
    assert all(r() is not None for r in refs)
    del c
    gc.collect()
    assert all(r() is None for r in refs)


def test_reported_keys_are_the_same_objects_on_every_read():
    C, runs = make_class()
    c = C()
    c.f(1, c=3)
    k1 = next(iter(c.cached_values))
    k2 = next(iter(c.validation_state))
    assert k1 is k2 and k1 == KEY


class Same:
    """Equal-hash keys that compare by their number: every one of them lies on one probe path."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return 7

    def __eq__(self, other):
        return isinstance(other, Same) and other.n == self.n


@pytest.mark.parametrize("count", [1, 8, 9, 255, 256, 257, 65_535, 65_536, 70_000])
def test_every_key_is_found_again_as_the_index_grows(count):
    # The store's index changes its layout at several sizes (none for a few keys, then wider
    # slots); keys interned before and after each change, distinct hashes and equal ones mixed,
    # must all be found again, each as its own entry.
    runs = []

    class C(CorvaneBase):
        @corvaned()
        def f(self, x):
            runs.append(x)
            return x if isinstance(x, int) else ("same", x.n)

    c = C()
    same = list(range(0, count, max(1, count // 16)))
    for i in range(count):
        assert c.f(i) == i
        if i in same:
            assert c.f(Same(i)) == ("same", i)
    computed = len(runs)
    assert computed == count + len(same)
    for i in range(count):
        assert c.f(i) == i
    for i in same:
        assert c.f(Same(i)) == ("same", i)
    assert len(runs) == computed, "a stored key was not found again"
    assert len(c.cached_values) == computed
    assert c.is_cached("f", {"x": count - 1})
    with pytest.raises(KeyError):
        c.is_cached("f", {"x": count})
