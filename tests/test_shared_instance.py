"""One instance shared by threads that read and write it, with no lock of the user's: every
request that meets another thread's hold waits for it, so no call raises, no value is served or
kept that its inputs no longer give, and every thread gets to its end. The keys are frozen
dataclasses passed as new equal objects, whose __eq__ lets the interpreter switch threads while
a lookup holds the store."""

import dataclasses
import threading
import time

import pytest

from corvane import CorvaneBase, corvaned

from support import run_threads_to_end


@dataclasses.dataclass(frozen=True)
class Tenor:
    years: int


class Curve(CorvaneBase):
    """`rate` is set by the writers; `value_at` is computed from it, and tracks it."""

    @corvaned()
    def rate(self):
        return 0

    @corvaned(track_runtime_dependencies=True)
    def value_at(self, tenor):
        return self.rate() * tenor.years


TENORS = range(1, 9)


def check_consistent(curve):
    """Every valid stored value is what the current rate gives."""
    rate = curve.get_cached_value("rate")
    for years in TENORS:
        if curve.is_cached("value_at", {"tenor": Tenor(years)}):
            assert curve.get_cached_value("value_at", tenor=Tenor(years)) == rate * years


def shared_run(writers, readers, seconds, clears=False):
    """Writers set increasing rates (one rate each at a time, all writers share the counter)
    every half millisecond, and some clear; readers call value_at with new equal keys and check
    each result against the rates current before and after the call."""
    curve = Curve()
    curve.rate()
    lock = threading.Lock()
    latest = [0]  # the highest rate a writer has finished setting
    stop = threading.Event()
    errors, stale, counts = [], [], {"reads": 0, "writes": 0}

    def writer(k):
        try:
            i = 0
            while not stop.is_set():
                i += 1
                with lock:
                    latest[0] += 1
                    rate = latest[0]
                    curve.update_cached_value("rate", rate)
                    counts["writes"] += 1
                if clears and i % 7 == k % 7:
                    try:
                        curve.clear_cached_value("value_at", tenor=Tenor(1 + i % 8))
                    except KeyError:
                        pass  # not stored now: never computed, invalidated or cleared already
                if clears and i % 50 == k:
                    with lock:
                        curve.clear_cache()
                        curve.rate()  # clearing took the rate's value too: computed (0) again
                        curve.update_cached_value("rate", latest[0])
                time.sleep(0.0005)
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            errors.append(repr(e))

    def reader(k):
        try:
            n = 0
            while not stop.is_set():
                n += 1
                years = 1 + (n + k) % 8
                before = latest[0]
                got = curve.value_at(Tenor(years))
                after = latest[0]
                # The rate in the store is at least the one before the latest (which may still be
                # being set) and at most the latest; after a clear_cache it is briefly 0 again.
                if got != 0 and not ((before - 1) * years <= got <= after * years):
                    stale.append((before, got, after, years))
                counts["reads"] += 1
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    targets = [(writer, (k,)) for k in range(writers)] + [(reader, (k,)) for k in range(readers)]
    alive = run_threads_to_end(targets, join_timeout=60, seconds=seconds, stop=stop)
    assert alive == [], "threads that never finished: %r" % alive
    assert errors == []
    assert stale == []
    assert counts["reads"] > 0 and counts["writes"] > 0
    check_consistent(curve)
    return counts


def test_seven_readers_and_a_writer_never_conflict_nor_see_a_stale_value():
    shared_run(writers=1, readers=7, seconds=1.5)


def test_four_writers_updating_and_clearing_while_four_read():
    shared_run(writers=4, readers=4, seconds=1.5, clears=True)


class Nested(CorvaneBase):
    @corvaned()
    def base(self):
        return 1

    @corvaned()
    def m(self, key):
        return key.n


class ReadingKey:
    """A key whose __eq__ makes a nested hit on the instance while its lookup holds the store."""

    def __init__(self, n, inst):
        self.n, self.inst = n, inst

    def __hash__(self):
        return hash(self.n)

    def __eq__(self, other):
        # The nested read: served at once, never made to wait for a writer that waits for this
        # very lookup, and never refused.
        self.inst.base()
        time.sleep(0.0002)  # long enough for the writer to come and wait
        return isinstance(other, ReadingKey) and self.n == other.n


def test_a_nested_read_inside_a_lookup_is_served_while_a_writer_waits():
    inst = Nested()
    inst.base()
    for n in range(4):
        inst.m(ReadingKey(n, inst))
    stop = threading.Event()
    errors, writes = [], [0]

    def reader(k):
        try:
            while not stop.is_set():
                assert inst.m(ReadingKey(k % 4, inst)) == k % 4
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    def writer():
        try:
            while not stop.is_set():
                writes[0] += 1
                inst.update_cached_value("base", 1 + writes[0] % 9)
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    alive = run_threads_to_end([(reader, (k,)) for k in range(3)] + [(writer, ())], seconds=1.0, stop=stop)
    assert alive == []
    assert errors == []
    assert writes[0] > 10, "the writer was starved by the readers"


# A request of a thread that holds the store itself is refused at once, exactly as without
# threads, even while another thread waits: it could never wait for its own hold.
@pytest.mark.parametrize("change", ["miss", "update", "clear_cache"])
def test_a_change_from_inside_the_threads_own_lookup_is_refused_at_once_while_a_writer_waits(change):
    inst = Nested()
    inst.base()
    inst.m(ReadingKey(0, inst))
    outcomes = []
    in_lookup = threading.Event()

    class ChangingKey(ReadingKey):
        __hash__ = ReadingKey.__hash__

        def __eq__(self, other):
            in_lookup.set()
            time.sleep(0.05)  # the writer is now waiting for this lookup's hold
            try:
                {"miss": lambda: self.inst.m(ReadingKey(99, self.inst)),
                 "update": lambda: self.inst.update_cached_value("base", 5),
                 "clear_cache": self.inst.clear_cache}[change]()
            except RuntimeError as e:
                outcomes.append(str(e))
            else:
                outcomes.append("went through")
            outcomes.append(("nested hit", self.inst.base()))
            return isinstance(other, ReadingKey) and self.n == other.n

    def writer():
        assert in_lookup.wait(5)
        inst.update_cached_value("base", 2)

    t = threading.Thread(target=writer)
    t.start()
    assert inst.m(ChangingKey(0, inst)) == 0
    t.join(10)
    assert not t.is_alive()
    assert outcomes == ["Already borrowed", ("nested hit", 1)]
    assert inst.get_cached_value("base") == 2
