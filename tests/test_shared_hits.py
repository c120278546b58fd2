"""Hits that change nothing share the store: they succeed while another use only reads it."""

import sys
import sysconfig
import threading
from collections import Counter

import pytest

from corvane import CorvaneBase, corvaned

from stress_threads import KINDS
from support import run_threads_to_end

CONFLICTS = {"Already borrowed", "Already mutably borrowed"}


class Colliding:
    """Report keys holding these hash alike, so building a report dict compares them: `during`
    then runs while the report holds the store shared."""

    def __init__(self, during=None):
        self.during = during

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if self.during is not None:
            during, self.during = self.during, None
            during()
        return self is other


class ByValue:
    """A key argument whose equality is user code."""

    compared = 0

    def __init__(self, v):
        self.v = v

    def __hash__(self):
        return hash(self.v)

    def __eq__(self, other):
        ByValue.compared += 1
        return isinstance(other, ByValue) and self.v == other.v


class Reader(CorvaneBase):
    def __init__(self):
        self.runs = Counter()
        self.plan = None

    @corvaned()
    def m(self, x):
        self.runs["m"] += 1
        return ("m", x)

    @corvaned()
    def n(self):
        self.runs["n"] += 1
        return "n"

    @corvaned()
    def base(self):
        return 1

    @corvaned(dependencies=["base"])
    def derived(self):
        self.runs["derived"] += 1
        return self.base() + 1

    @corvaned()
    def probe(self, x):
        return None

    @corvaned(use_cache=False, track_runtime_dependencies=True)
    def tracker(self):
        return self.plan(self)


def under_shared_hold(r, call):
    """Runs call(r) while a property read holds r's store shared; its value or conflict."""
    seen = []

    def during():
        try:
            seen.append(("value", call(r)))
        except RuntimeError as e:
            seen.append(("error", str(e)))

    first, second = Colliding(), Colliding()
    r.probe(first)
    r.probe(second)
    first.during = during  # armed only now: interning the second key compared them too
    r.cached_values  # noqa: B018 - the read is the point
    assert len(seen) == 1, "the report did not compare the colliding keys"
    return seen[0]


def big(n):
    return int("1" + "0" * n)  # a new int object each time


def in_tracker(r, call, with_edge):
    def plan(r):
        if with_edge:
            call(r)  # a first call from this very caller records the edge
        return under_shared_hold(r, call)

    r.plan = plan
    return r.tracker()


HIT = ("value", ("m", 1))
REFUSED = ("error", "Already borrowed")

# preparation, what runs under the shared hold, expected outcome
CASES = {
    "registered and valid": (lambda r: r.m(1), lambda r: under_shared_hold(r, lambda r: r.m(1)), HIT),
    "no arguments, valid": (lambda r: r.n(), lambda r: under_shared_hold(r, lambda r: r.n()), ("value", "n")),
    # base's key is first made as derived's declared dependency, under another shape object.
    "no arguments, first interned as a dependency": (
        lambda r: (r.derived(), r.base()),
        lambda r: under_shared_hold(r, lambda r: r.base()),
        ("value", 1),
    ),
    "invalid, with its old value": (
        lambda r: (r.base(), r.derived(), r.update_cached_value("base", 5)),
        lambda r: under_shared_hold(r, lambda r: r.derived()),
        REFUSED,
    ),
    "cleared, no value": (
        lambda r: (r.m(1), r.clear_cache()),
        lambda r: under_shared_hold(r, lambda r: r.m(1)),
        REFUSED,
    ),
    "never called": (lambda r: None, lambda r: under_shared_hold(r, lambda r: r.m(1)), REFUSED),
    "tracking caller with its edge": (lambda r: r.m(1), lambda r: in_tracker(r, lambda r: r.m(1), True), HIT),
    "tracking caller without its edge": (lambda r: r.m(1), lambda r: in_tracker(r, lambda r: r.m(1), False), REFUSED),
    "equal int, another object": (
        lambda r: r.m(big(30)),
        lambda r: under_shared_hold(r, lambda r: r.m(big(30))),
        ("value", ("m", big(30))),
    ),
    "equal str, float and tuple, other objects": (
        lambda r: r.m(("ab" * 3, 2.5, (big(25),))),
        lambda r: under_shared_hold(r, lambda r: r.m(("".join(["ab"] * 3), float("2.5"), (big(25),)))),
        ("value", ("m", ("ababab", 2.5, (big(25),)))),
    ),
    # 1 and True hash and compare alike, but only `==` may say so: it runs under the shared hold.
    "equal numbers of different types": (lambda r: r.m(1), lambda r: under_shared_hold(r, lambda r: r.m(True)), HIT),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_a_hit_under_a_shared_hold(case):
    prepare, run, expected = case
    r = Reader()
    prepare(r)
    before = Counter(r.runs)
    assert run(r) == expected
    if expected[0] == "value":
        assert r.runs == before or set(r.runs - before) == {"tracker"}, "a hit ran a body"
    # The store is free again and works as usual.
    r.clear_cache()
    assert r.m(1) == ("m", 1)
    assert r.validation_state[("m", (("x", 1),))] == "valid"


def test_key_found_by_identity_or_by_user_equality_under_a_shared_hold():
    r = Reader()
    same, other = ByValue(3), ByValue(3)
    r.m(same)
    ByValue.compared = 0
    # The very object: no comparison at all, so the shared hold serves it.
    assert under_shared_hold(r, lambda r: r.m(same)) == ("value", ("m", same))
    assert ByValue.compared == 0
    # An equal one needs its __eq__, which runs under the shared hold too: a read, served.
    assert under_shared_hold(r, lambda r: r.m(other)) == ("value", ("m", same))
    assert ByValue.compared == 1
    # Outside the read too, the equal object finds the entry through its __eq__, once.
    assert r.m(other) == ("m", same)
    assert ByValue.compared == 2
    # An equal key that is not stored valid has something to change: refused under the read.
    # Cleared, the key is forgotten, so nothing is compared with it.
    r.clear_cache()
    assert under_shared_hold(r, lambda r: r.m(other)) == REFUSED
    assert ByValue.compared == 2
    assert r.runs["m"] == 1


FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.mark.parametrize(
    "build",
    [
        "any",
        pytest.param(
            "free-threaded, GIL off",
            marks=pytest.mark.skipif(
                not FREE_THREADED or sys._is_gil_enabled(),
                reason="needs a free-threaded CPython running with the GIL disabled",
            ),
        ),
    ],
)
def test_many_threads_hitting_one_instance_never_conflict(build):
    r = Reader()
    for i in range(8):
        r.m(i)
    r.n()
    failures, done = [], []
    start = threading.Barrier(8)

    def worker(k):
        try:
            start.wait()
            for j in range(20000):
                assert r.m((j + k) % 8) == ("m", (j + k) % 8)
                assert r.n() == "n"
            done.append(k)
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            failures.append(repr(e))

    assert run_threads_to_end([(worker, (k,)) for k in range(8)]) == []
    assert failures == []
    assert sorted(done) == list(range(8))
    assert r.runs == Counter({"m": 8, "n": 1})


# Keys whose equality is not one of the exact built-in ones; each call passes a new object equal
# to the stored one, so finding it runs that type's __eq__.
EQUAL_KEYS = {name: KINDS[name][0] for name in ("dataclass", "fraction", "namedtuple", "str-subclass")}


@pytest.mark.parametrize("make", EQUAL_KEYS.values(), ids=EQUAL_KEYS.keys())
def test_threads_hitting_with_equal_keys_of_their_own_equality_rarely_conflict(make):
    r = Reader()
    for i in range(8):
        r.m(make(i))
    calls, raised, failures = [], [], []
    start = threading.Barrier(8)

    def worker(k):
        mine = raised_here = 0
        try:
            start.wait()
            for j in range(3000):
                i = (j + k) % 8
                try:
                    assert r.m(make(i)) == ("m", make(i))
                except RuntimeError as e:
                    assert str(e) in CONFLICTS, e
                    raised_here += 1
                mine += 1
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            failures.append(repr(e))
        calls.append(mine)
        raised.append(raised_here)

    assert run_threads_to_end([(worker, (k,)) for k in range(8)]) == []
    assert failures == []
    assert sum(raised) <= 0.01 * sum(calls), "%d of %d hits raised" % (sum(raised), sum(calls))
    assert r.runs == Counter({"m": 8})
