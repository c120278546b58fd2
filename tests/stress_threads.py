"""A bounded stress run of many threads on corvane instances, for the free-threaded builds.

    stress_threads.py [--seconds S] [--threads N] [--seed K]

Two phases of S/2 seconds each: first N threads on one shared instance, then N threads each
on an instance of its own. Every thread mixes hits, misses, updates, clears of one entry and
of everything, property reads, dump_cache and load_cache, with keys of exact built-in types
(int, str, tuple) and keys with an equality of their own (a class with __eq__, a frozen
dataclass, a namedtuple, a str subclass, Fraction), each call passing a new key object equal
to the stored one. Every value is a pure function of its key, so every value served, and
every entry left valid at the end, can be checked.

On the shared instance a call may meet another thread's use and raise "Already borrowed" or
"Already mutably borrowed"; those are counted, not failures. On separate instances nothing is
shared, so any such error fails the run. Exits non-zero on any failure."""

import argparse
import collections
import dataclasses
import fractions
import random
import sys
import threading
import time

from corvane import CorvaneBase, corvaned

CONFLICTS = {"Already borrowed", "Already mutably borrowed"}
N_KEYS = 6
ABSENT = {
    "No cache key found for provided signature",
    "Cannot update cached value for 'base'",
    "Cannot clear cached value for 'base'",
    "Cannot clear cached value for 'derived'",
}


class Point:
    def __init__(self, x):
        self.x = x

    def __eq__(self, other):
        return isinstance(other, Point) and self.x == other.x

    def __hash__(self):
        return hash(("Point", self.x))

    def __repr__(self):
        return "Point(%d)" % self.x


@dataclasses.dataclass(frozen=True)
class Frozen:
    x: int


Pair = collections.namedtuple("Pair", "x y")


class Tag(str):
    pass


# Each kind: how to make a fresh key object for index i, and how to read i back from a key.
KINDS = {
    "int": (lambda i: i, lambda k: k),
    "str": (lambda i: "k%d" % i, lambda k: int(k[1:])),
    "tuple": (lambda i: (i, "t"), lambda k: k[0]),
    "eq": (Point, lambda k: k.x),
    "dataclass": (Frozen, lambda k: k.x),
    "namedtuple": (lambda i: Pair(i, 0), lambda k: k.x),
    "str-subclass": (lambda i: Tag("k%d" % i), lambda k: int(k[1:])),
    "fraction": (lambda i: fractions.Fraction(i, 1), lambda k: int(k)),
}


def index_of(key):
    for make, read in KINDS.values():
        if type(key) is type(make(0)):
            return read(key)
    raise AssertionError("a key of no known kind: %r" % (key,))


def base_value(k):
    return index_of(k) * 10


SETTINGS = {"scale": 3}


class Sheet(CorvaneBase):
    @corvaned()
    def base(self, k):
        return base_value(k)

    @corvaned(track_runtime_dependencies=True)
    def derived(self, k):
        return self.base(k) + 1

    @corvaned(track_runtime_dependencies=True)
    def total(self):
        return sum(self.derived(i) for i in range(N_KEYS))

    @corvaned(serialisable=True)
    def settings(self):
        return dict(SETTINGS)

    @corvaned(dependencies=["settings"], serialisable=True)
    def scale(self):
        return self.settings()["scale"] * 2


TOTAL = sum(base_value(i) + 1 for i in range(N_KEYS))
DUMPED = {"settings": SETTINGS, "scale": SETTINGS["scale"] * 2}
EXPECTED = {
    "base": base_value,
    "derived": lambda k: base_value(k) + 1,
    "total": lambda: TOTAL,
    "settings": lambda: SETTINGS,
    "scale": lambda: DUMPED["scale"],
}


def expected_for(report_key):
    if isinstance(report_key, str):
        return EXPECTED[report_key]()
    name, pairs = report_key
    return EXPECTED[name](**dict(pairs))


class Worker:
    def __init__(self, seed, instance, shared):
        self.rng = random.Random(seed)
        self.instance = instance
        self.shared = shared
        self.counts = collections.Counter()
        self.conflicts = collections.Counter()
        self.failures = []

    def key(self):
        make, _ = KINDS[self.rng.choice(list(KINDS))]
        return make(self.rng.randrange(N_KEYS))

    def step(self):
        o, rng = self.instance, self.rng
        op = rng.choices(
            ["hit", "derived", "total", "get", "is_cached", "update", "clear_value", "clear",
             "property", "dump", "load"],
            weights=[30, 20, 5, 8, 5, 8, 5, 1, 6, 3, 3],
        )[0]
        k = self.key()
        try:
            if op == "hit":
                got = o.base(k)
                assert got == base_value(k), (op, k, got)
            elif op == "derived":
                got = o.derived(k)
                assert got == base_value(k) + 1, (op, k, got)
            elif op == "total":
                got = o.total()
                assert got == TOTAL, (op, got)
            elif op == "get":
                got = o.get_cached_value("base", k=k)
                assert got is None or got == base_value(k), (op, k, got)
            elif op == "is_cached":
                assert o.is_cached("derived", {"k": k}) in (True, False)
            elif op == "update":
                o.update_cached_value("base", base_value(k), k=k)
            elif op == "clear_value":
                o.clear_cached_value(rng.choice(["base", "derived"]), k=k)
            elif op == "clear":
                o.clear_cache()
            elif op == "property":
                name = rng.choice(["cached_values", "dependency_graph", "validation_state"])
                got = getattr(o, name)
                assert type(got) is dict, (op, name, type(got))
                if name == "cached_values":
                    for report_key, value in got.items():
                        assert value == expected_for(report_key), (op, report_key, value)
            elif op == "dump":
                got = o.dump_cache(order=["settings", "scale"])
                assert got == DUMPED, (op, got)
            elif op == "load":
                o.load_cache(DUMPED, order=["settings", "scale"])
            self.counts[op] += 1
        except KeyError as e:
            # The access methods name an entry that was never made, or one with no value now.
            if op in ("get", "is_cached", "update", "clear_value") and e.args[0] in ABSENT:
                self.counts[op] += 1
            else:
                self.failures.append("%s(%r): %r" % (op, k, e))
        except RuntimeError as e:
            # Threads wait for each other's holds, and nothing here re-enters a store from
            # inside a hold: a conflict error is a fault, counted and reported.
            if str(e) in CONFLICTS:
                self.conflicts[op] += 1
            self.failures.append("%s(%r): %r" % (op, k, e))
        except AssertionError as e:
            self.failures.append("wrong result: %s" % (e,))

    def run(self, stop, start):
        try:
            start.wait()
            while not stop.is_set():
                self.step()
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            self.failures.append("worker died: %r" % (e,))


def stale_entries(instance):
    """The valid entries whose stored value is not what their key gives."""
    try:
        values, states = instance.cached_values, instance.validation_state
    except RuntimeError as e:
        return ["reading the store after the run: %r" % (e,)]
    return [
        (key, values[key])
        for key, state in states.items()
        if state == "valid" and key in values and values[key] != expected_for(key)
    ]


def run_phase(name, seconds, n_threads, seed, shared):
    instances = [Sheet()] if shared else [Sheet() for _ in range(n_threads)]
    workers = [Worker(seed + i, instances[0] if shared else instances[i], shared) for i in range(n_threads)]
    stop, start = threading.Event(), threading.Barrier(n_threads)
    threads = [threading.Thread(target=w.run, args=(stop, start)) for w in workers]
    began = time.perf_counter()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join(120)
    elapsed = time.perf_counter() - began
    failures = [f for w in workers for f in w.failures]
    failures += ["a thread did not finish" for t in threads if t.is_alive()]
    for inst in instances:
        failures += ["stale valid entry %r" % (s,) for s in stale_entries(inst)]
    counts = sum((w.counts for w in workers), collections.Counter())
    conflicts = sum((w.conflicts for w in workers), collections.Counter())
    done, met = sum(counts.values()), sum(conflicts.values())
    print(
        "%s: %d threads, %.1f s: %d operations done, %d met a conflict (%.1f %%)%s"
        % (name, n_threads, elapsed, done, met, 100.0 * met / max(1, done + met),
           "; by operation: " + ", ".join("%s %d" % kv for kv in sorted(conflicts.items())) if met else "")
    )
    if done < n_threads:
        failures.append("the threads made almost no progress (%d operations)" % done)
    return failures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=4.0, help="the whole run's length (two phases)")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    print("stress: %s, GIL %s" % (sys.version.split()[0], "on" if gil else "off"))
    failures = run_phase("one shared instance", args.seconds / 2, args.threads, args.seed, True)
    failures += run_phase("an instance per thread", args.seconds / 2, args.threads, args.seed + 1000, False)
    for f in failures[:20]:
        print("FAILED:", f)
    if failures:
        print("stress: %d failure(s)" % len(failures))
        return 1
    print("stress: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
