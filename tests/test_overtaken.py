"""A computation overtaken by a change while it runs returns its value but is never kept."""

import threading
import time
from collections import Counter

import pytest

from corvane import CorvaneBase, corvaned

from support import run_threads_for

CONFLICTS = {"Already borrowed", "Already mutably borrowed"}


class Shop(CorvaneBase):
    """`px` is the input; each cached method can run one change (`hook`) while it computes, at
    the point its name says: "early" before it reads price(), "late" after."""

    def __init__(self):
        self.px = 10
        self.hook = None
        self.runs = Counter()

    def fire(self, when):
        if self.hook is not None and self.hook[0] == when:
            _, change = self.hook
            self.hook = None
            change(self)

    @corvaned()
    def price(self):
        self.runs["price"] += 1
        return self.px

    @corvaned(track_runtime_dependencies=True)
    def tracked(self):
        self.runs["tracked"] += 1
        self.fire("early")
        p = self.price()
        self.fire("late")
        return p * 2

    @corvaned(dependencies=["price"])
    def declared(self):
        self.runs["declared"] += 1
        p = self.px
        self.fire("late")
        return p * 2

    @corvaned(track_runtime_dependencies=True)
    def mid(self):
        self.runs["mid"] += 1
        return self.price() + 1

    @corvaned(track_runtime_dependencies=True)
    def top(self):
        self.runs["top"] += 1
        m = self.mid()
        self.fire("late")
        return m * 2

    @corvaned(use_cache=False, track_runtime_dependencies=True)
    def uncached(self):
        self.runs["uncached"] += 1
        p = self.price()
        self.fire("late")
        return p * 2


def new_price(shop):
    shop.px = 20
    shop.update_cached_value("price", 20)


def cleared_price(shop):
    shop.px = 20
    shop.clear_cached_value("price")


def cleared_all(shop):
    shop.px = 20
    shop.clear_cache()


def stale_tracked(shop):
    # tracked holds a value but is invalid, so the next call computes it again.
    shop.tracked()
    shop.update_cached_value("price", 10)


def warm_price(shop):
    shop.price()


# method, preparation, when, change, value returned, its state after, next value, runs of the
# next call
CASES = {
    "tracked dependency updated": ("tracked", None, "late", new_price, 20, "invalid", 40, 1),
    "declared dependency updated": ("declared", warm_price, "late", new_price, 20, "invalid", 40, 1),
    "dependency two levels down updated": ("top", None, "late", new_price, 22, "invalid", 42, 1),
    "dependency cleared": ("tracked", None, "late", cleared_price, 20, "invalid", 40, 1),
    "whole cache cleared": ("tracked", None, "late", cleared_all, 20, "invalid", 40, 1),
    # The latest write wins: the update made while the key computed stays.
    "running key updated": (
        "tracked", stale_tracked, "late", lambda s: s.update_cached_value("tracked", 99), 20, "valid", 99, 0,
    ),
    "running key cleared": (
        "tracked", stale_tracked, "late", lambda s: s.clear_cached_value("tracked"), 20, "invalid", 20, 1,
    ),
    "without the cache, still final": ("uncached", None, "late", new_price, 20, "permanently invalid", 40, 1),
    # The dependency changed before it was read: the value computed is the current one.
    "dependency updated before it was read": (
        "tracked", warm_price, "early", new_price, 40, "valid", 40, 0,
    ),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_a_change_during_the_computation(case):
    name, prepare, when, change, returned, state, following, runs = case
    shop = Shop()
    if prepare is not None:
        prepare(shop)
    shop.hook = (when, change)
    assert getattr(shop, name)() == returned
    assert shop.hook is None, "the change did not run"
    assert shop.validation_state[name] == state
    if state != "valid":
        assert name not in shop.cached_values or shop.cached_values[name] != returned
    before = shop.runs[name]
    assert getattr(shop, name)() == following
    assert shop.runs[name] - before == runs
    if state != "permanently invalid":
        assert shop.validation_state[name] == "valid"
        assert getattr(shop, name)() == following
        assert shop.runs[name] - before == runs


def test_the_intermediate_key_is_not_kept_stale_either():
    shop = Shop()
    shop.hook = ("late", new_price)
    shop.top()
    # mid was stored before price changed; the change made it invalid, and it is recomputed.
    assert shop.validation_state == {"top": "invalid", "mid": "invalid", "price": "valid"}
    assert shop.top() == 42
    assert shop.cached_values == {"top": 42, "mid": 21, "price": 20}


class Quotes(CorvaneBase):
    N = 4

    def __init__(self):
        self.px = [1] * self.N

    @corvaned()
    def price(self, i):
        return self.px[i]

    @corvaned(track_runtime_dependencies=True)
    def value(self, i, q):
        p = self.price(i)
        time.sleep(0)  # lets a writer in between the read and the end of the computation
        return p * q


def test_threads_on_one_instance_never_leave_a_stale_valid_value():
    inst = Quotes()
    stop = threading.Event()
    failures = []

    def guarded(fn):
        try:
            fn()
        except RuntimeError as e:
            if str(e) not in CONFLICTS:
                raise

    def reader(seed):
        try:
            n = seed
            while not stop.is_set():
                n += 1
                guarded(lambda: inst.value(n % Quotes.N, n % 3))
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            failures.append(repr(e))

    def writer(w):
        # Each writer has keys of its own, so that the last write to px[i] is also the last update.
        try:
            n = 0
            while not stop.is_set():
                n += 1
                i = 2 * (n % (Quotes.N // 2)) + w
                guarded(lambda: inst.price(i))  # an update needs a value
                inst.px[i] = n
                # The input has changed, so the update must land: one that met another
                # thread's use did nothing and is made again.
                while True:
                    try:
                        inst.update_cached_value("price", n, i=i)
                    except KeyError:
                        break  # no value stored yet: nothing to update
                    except RuntimeError as e:
                        if str(e) not in CONFLICTS:
                            raise
                        time.sleep(0)
                    else:
                        break
                time.sleep(0)
        except BaseException as e:  # noqa: BLE001
            failures.append(repr(e))

    targets = [(reader, (i,)) for i in range(4)] + [(writer, (w,)) for w in range(2)]
    assert run_threads_for(1.5, targets, stop) == []
    assert failures == []

    values, states = inst.cached_values, inst.validation_state
    stale = []
    for key, state in states.items():
        if state != "valid":
            continue
        name, pairs = key
        args = dict(pairs)
        expected = inst.px[args["i"]] * (args["q"] if name == "value" else 1)
        if values[key] != expected:
            stale.append((key, values[key], expected))
    assert stale == []
    # Whatever the writers left invalid computes afresh and is kept: the instance still works.
    for i in range(Quotes.N):
        for q in range(3):
            assert inst.value(i, q) == inst.px[i] * q
            assert inst.validation_state[("value", (("i", i), ("q", q)))] == "valid"
