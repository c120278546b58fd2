#!/usr/bin/env python3
"""Benchmark of corvane against the usual ways of memoising a method, all in one process run.

Every row is measured in this one run, on the same class shapes and the same arguments:

* floor: a plain method call, a hand-written dict memo, ``functools.lru_cache``,
  ``functools.cache``, ``functools.cached_property`` and ``cachetools.cachedmethod``;
* corvane: hits, misses, ``update_cached_value`` on the root of a chain and of a fan-out,
  ``clear_cache`` and the three introspection properties;
* growth: the cost per key of computing N distinct keys and the cost per dependent of
  invalidating a fan-out, at a small and a large N;
* memory: resident-size growth per entry over many distinct cached calls, each kind measured
  in a fresh child process of this script (``--memory-child KIND``);
* aggregates across instances: a ``Book`` whose cached ``total()`` sums ``value()`` of 10,000
  ``Instrument`` instances, with run-time tracking (each instrument's value a dependency of the
  total) against a hand-wired ``version()`` input of the book that every instrument's update bumps:
  one update followed by ``book.total()`` (both timed), the first total over fresh instruments (in
  interleaved rounds of their own), and the memory of an edge between instances against one within
  an instance (what tracemalloc sees, the resident growth for scale; child processes,
  ``--aggregate-child KIND``). Every total is checked against the sum
  worked out by hand: a tracked total that kept its old value after an update marks its rows and
  their targets ``stale``, which counts as not met, and the run goes on;
* instances that travel: 10,000 warm instances (four entries each, one of them tracked) pickled as
  one list with protocol 5, against a hand-written dict memo and ``functools.cached_property``, whose
  caches travel in their ``__dict__``: the pickled bytes per entry and per instance, the time of
  ``pickle.dumps`` and of ``pickle.loads`` and their sum (in a child process per kind and round,
  ``--travel-child KIND``), and ``copy.deepcopy`` of one instance (in interleaved rounds of their
  own). The corvane instances must arrive warm: no body may run on arrival
  or on the calls after it, which must give the original's values, and a tracked entry must follow an
  update of what it read; an arrival that fails marks its rows and their targets ``cold``, ``wrong``
  or ``stale`` (not met), and the run goes on;
* interpreters: CPU-bound cached work (an update of a seed, then a tracked total over 40 cells whose
  bodies are pure-Python arithmetic) on 1 and 4 workers, each worker a ``concurrent.interpreters``
  interpreter with a GIL of its own, or a thread of one interpreter for comparison (a child process
  each, ``--interp-child KIND``): the units per second of all workers. With the GIL on, 4
  interpreters must reach 3x one interpreter's rate; without it, both scalings are quoted;
* threads (``--threads``, which runs this mode alone; not part of the default run): a dict memo
  hit, an ``lru_cache`` hit (one cache shared by all instances, as on any method), corvane hits
  (no arguments, one default filled in, a method with run-time tracking), a corvane miss on fresh
  keys beside a dict memo's miss on the same keys (the control: its scaling is what the machine
  allows), and ``get_cached_value`` (the store alone), each on T = 1, 2, 4, 8 threads with an instance
  of its own per thread. A timed run starts the threads together at a barrier and lasts until the
  last one is joined; the table gives the total calls per second of all threads (best run) and
  the scaling, the throughput at T over that at T = 1. With the GIL the threads take turns and the
  scaling is about 1x: only the figures of a free-threaded build with the GIL disabled count, and
  only there are the scaling targets scored. Then one instance shared by all threads: 8 threads of
  hits, and 7 readers with one writer updating a dependency every half millisecond, each with the
  throughput of the readers and the fraction of their calls that raised a conflict.

Timing is done in interleaved rounds. Every timed row of floor, corvane and growth is one
workload of a single schedule; a round times every workload once, one after the other, and the
rounds repeat R times (``Config.rounds``). Each row reports the minimum over the rounds of the
round's time divided by its iterations, so a slow stretch of the machine (on a shared machine
other work comes and goes) falls on every row of the rounds it spans alike, rather than on the
rows that happened to be timed then, and the ratios between rows stay steadier from run to run.
Within a round a workload's timed run works like ``timeit``: a fixed number of iterations, an
untimed setup before it (a fresh instance, a refilled store), the garbage collector off while it
is timed, and nothing subtracted (the loop overhead, about the same for every row, stays in); a
workload too short for one run adds up several such runs in its round. The JSON gives each row
its ``rounds`` and its ``per_round`` values (the row's value is their minimum), and the order in
which a round times the workloads (``timing``). The memory rows (one child process each, so
``rounds`` is 1) and the threads mode (which has rounds of its own) are not part of the schedule.
The table ends with the ratios of the performance targets, each marked met or missed (or, where a
row it is built on did not behave as it must, with that fault, and not met).

``--sections A,B`` runs only some sections of the default run: ``timed`` (floor, corvane and growth,
the one schedule), ``memory``, ``small``, ``spreadsheet``, ``aggregates``, ``travel``, ``interpreters``;
the targets are those of the rows that ran.

``--quick`` shrinks every count (and the rounds) so that the whole program runs in a few seconds,
and runs the threads mode after the others (unless ``--sections`` picks some); it only shows that
everything runs, and its numbers mean nothing.

Run it with the extension importable, e.g. ``PYTHONPATH=build/dev python3.14 bench/bench.py``
(or ``tools/dev bench``, ``tools/dev bench --threads``). Results are also written as JSON
(``--json PATH``); the threads mode's figures under the key ``threads``.
"""

from __future__ import annotations

import argparse
import copy
import functools
import gc
import itertools
import json
import math
import operator
import os
import pickle
import platform
import random
import re
import subprocess
import sys
import sysconfig
import threading
import time
import timeit
import tracemalloc
from dataclasses import asdict, dataclass, field
from pathlib import Path

import cachetools

import corvane
from corvane import CorvaneBase, corvaned

REPO = Path(__file__).resolve().parent.parent
DEFAULT_JSON = REPO / "build" / "bench-results.json"
DEFAULT_THREADS_JSON = REPO / "build" / "bench-threads.json"

# Argument values of miss and growth runs start here, so that every one of them is an int object
# of its own (not one of the interpreter's shared small ints), made before the timed loop.
BIG = 1_000_000


# ---- run sizes -------------------------------------------------------------------------------


@dataclass(frozen=True)
class Config:
    rounds: int  # interleaved rounds; each times every workload once
    hit_number: int  # executions per timed run of a hit row
    slow_hit_number: int  # the same for the cachetools hits, about fifteen times slower
    miss_keys: int  # fresh keys per timed run of a miss row
    chain_length: int  # dependents in the chain behind the root
    fanout_width: int  # dependents of the root in the fan-out
    instances: int  # instances updated / cleared per timed run
    clear_entries: int  # values stored in each instance before clear_cache
    props_entries: int  # entries in the store whose properties are read
    props_number: int  # reads per timed run
    growth_keys: tuple[int, int]  # N for the per-key compute cost
    growth_fanout: tuple[int, int]  # dependents for the per-dependent invalidation cost
    growth_small_repeats: int  # timed runs (each on a fresh instance) per round at the small N
    memory_calls: int  # distinct calls per memory child
    sweep_instances: int  # instruments per child of the sweep rows (memory section)
    small_instances: int  # instances per child of the many-small-instances section
    small_rounds: int  # interleaved rounds of those children; each step's time is the minimum
    sheet: tuple[int, int, int]  # the spreadsheet model: inputs, layers of formulas, formulas per layer
    sheet_rounds: int  # interleaved rounds of the spreadsheet model
    thread_counts: tuple[int, ...]  # threads of the threads mode; the first is what the scaling is against
    thread_calls: int  # calls per thread per timed run of a hit workload
    thread_miss_keys: int  # fresh keys per thread per timed run of the miss workload
    thread_runs: int  # timed runs of each workload at each number of threads; the best counts
    aggregate_instruments: int  # instruments in the book of the timed rows of the aggregates section
    aggregate_edges: int  # parts read by the total in each memory child of that section
    aggregate_changes: int  # instrument updates, each followed by book.total(), per timed run
    aggregate_rounds: int  # interleaved rounds of the aggregates section
    travel_instances: int  # warm instances in the list that the travel section pickles
    travel_copies: int  # deep copies of one warm instance per timed run
    travel_rounds: int  # interleaved rounds of the travel section's deep copies
    travel_children: int  # rounds of child processes (one per kind) that time the pickling
    interp_workers: tuple[int, ...]  # workers of the interpreters section; the first is what the scaling is against
    interp_units: int  # units of work per worker per timed run (an update, then the total recomputed)
    interp_runs: int  # timed runs at each number of workers; the best counts


FULL = Config(
    rounds=21,
    hit_number=150_000,
    slow_hit_number=10_000,
    miss_keys=20_000,
    chain_length=100,
    fanout_width=100,
    instances=100,
    clear_entries=100,
    props_entries=10_000,
    props_number=10,
    growth_keys=(2_000, 200_000),
    growth_fanout=(1_000, 100_000),
    growth_small_repeats=20,
    memory_calls=1_000_000,
    sweep_instances=5_000,
    small_instances=100_000,
    small_rounds=5,
    sheet=(10_000, 4, 10_000),
    sheet_rounds=7,
    thread_counts=(1, 2, 4, 8),
    thread_calls=200_000,
    thread_miss_keys=50_000,
    thread_runs=5,
    aggregate_instruments=10_000,
    aggregate_edges=10_000,
    aggregate_changes=20,
    aggregate_rounds=21,
    travel_instances=10_000,
    travel_copies=2_000,
    travel_rounds=21,
    travel_children=7,
    interp_workers=(1, 4),
    interp_units=1_000,
    interp_runs=5,
)

QUICK = Config(
    rounds=3,
    hit_number=1_000,
    slow_hit_number=100,
    miss_keys=300,
    chain_length=10,
    fanout_width=10,
    instances=5,
    clear_entries=10,
    props_entries=300,
    props_number=2,
    growth_keys=(200, 2_000),
    growth_fanout=(100, 1_000),
    growth_small_repeats=2,
    memory_calls=20_000,
    sweep_instances=200,
    small_instances=2_000,
    small_rounds=1,
    sheet=(300, 3, 300),
    sheet_rounds=1,
    thread_counts=(1, 2, 4, 8),
    thread_calls=300,
    thread_miss_keys=50,
    thread_runs=1,
    aggregate_instruments=1_000,
    aggregate_edges=1_000,
    aggregate_changes=3,
    aggregate_rounds=2,
    travel_instances=500,
    travel_copies=50,
    travel_rounds=2,
    travel_children=1,
    interp_workers=(1, 4),
    interp_units=3,
    interp_runs=1,
)


# ---- class shapes ----------------------------------------------------------------------------
#
# Every variant has the same two methods: base(self), without arguments, and
# area(self, width, height=2), two arguments of which one is defaulted. The bodies are the
# same everywhere; only the memoising around them differs.


class Plain:
    def base(self):
        return 5

    def area(self, width, height=2):
        return width * height


class DictMemo:
    """What a user writes by hand: a dict per instance, looked up at the top of the method."""

    def __init__(self):
        self._memo = {}

    def base(self):
        memo = self._memo
        try:
            return memo["base"]
        except KeyError:
            pass
        value = memo["base"] = 5
        return value

    def area(self, width, height=2):
        memo = self._memo
        key = (width, height)
        try:
            return memo[key]
        except KeyError:
            pass
        value = memo[key] = width * height
        return value


class LruCache:
    @functools.lru_cache(maxsize=None)
    def base(self):
        return 5

    @functools.lru_cache(maxsize=None)
    def area(self, width, height=2):
        return width * height


class LruMisses:
    """The shape of LruCache.area with a cache of its own, for the miss and growth rows.

    They clear it before every timed run; the hit rows' entries in LruCache stay untouched.
    """

    @functools.lru_cache(maxsize=None)
    def area(self, width, height=2):
        return width * height


class FunctoolsCache:
    @functools.cache
    def base(self):
        return 5


class CachedProperty:
    @functools.cached_property
    def base(self):
        return 5


class CachetoolsDict:
    """cachetools.cachedmethod over a plain dict kept on the instance."""

    def __init__(self):
        self.cache = {}

    @cachetools.cachedmethod(operator.attrgetter("cache"))
    def base(self):
        return 5

    @cachetools.cachedmethod(operator.attrgetter("cache"))
    def area(self, width, height=2):
        return width * height


class CachetoolsCache(CachetoolsDict):
    """cachetools.cachedmethod over an unbounded cachetools.Cache kept on the instance."""

    def __init__(self):
        self.cache = cachetools.Cache(maxsize=math.inf)


class Corvane(CorvaneBase):
    @corvaned()
    def base(self):
        return 5

    @corvaned()
    def area(self, width, height=2):
        return width * height


def passed_through(func):
    """A decorator as users write them: a pass-through wrapper made with functools.wraps."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


def tagged(func):
    """A decorator that only sets an attribute on the function."""
    func.tag = 1
    return func


class CorvaneWrapped(CorvaneBase):
    """Corvane's area under other decorators: bound by the wrapped function's parameters."""

    @corvaned()
    @passed_through
    def area(self, width, height=2):
        return width * height


class CorvaneTagged(CorvaneBase):
    @corvaned()
    @tagged
    def area(self, width, height=2):
        return width * height


class CorvaneDeps(CorvaneBase):
    """The shape with dependencies: area declares base and calls it; a chain and a fan-out.

    link(i) calls link(i - 1) (link(0) calls root) with run-time tracking on, so link(i)
    depends on link(i - 1) and the whole chain on root; leaf(i) declares root and calls it.
    """

    @corvaned()
    def root(self):
        return 0

    @corvaned(track_runtime_dependencies=True)
    def link(self, i):
        return (self.link(i - 1) if i > 0 else self.root()) + 1

    @corvaned(dependencies=["root"])
    def leaf(self, i):
        return self.root() + i

    @corvaned()
    def base(self):
        return 5

    @corvaned(dependencies=["base"])
    def area(self, width, height=2):
        return width * height * self.base()


class CorvaneTracking(CorvaneBase):
    """A method with run-time tracking whose body calls another cached method."""

    @corvaned()
    def base(self):
        return 5

    @corvaned(track_runtime_dependencies=True)
    def tracked(self):
        return self.base() + 1


# ---- timing ----------------------------------------------------------------------------------


@dataclass
class Run:
    """One workload: `stmt` executed `number` times per timed run, `ops` operations each.

    `setup` runs before each timed run and is not timed; the names it binds are locals of the
    timed function, as are the names the statement uses, so every row pays the same for its name
    look-ups (this is how timeit works). A round times the workload once: `repeat` timed runs
    back to back, each after its own setup, whose times are added up; the round's time per
    operation is that sum over `repeat * number * ops`. `section` is where the row is printed;
    `also` lists rows derived from this one: (name, label, divisor, unit), each value divided.
    """

    name: str
    label: str
    stmt: str
    setup: str = "pass"
    env: dict = field(default_factory=dict)
    number: int = 1
    ops: int = 1
    repeat: int = 1
    unit: str = "ns/op"
    section: str = ""
    extra: dict = field(default_factory=dict)
    also: tuple = ()


def measure(runs: list[Run], rounds: int, clock=time.perf_counter, progress=None) -> dict[str, list[float]]:
    """Times the workloads in interleaved rounds; returns each one's per-round ns per operation.

    Every round times every workload once, in the order of `runs`, so a slow stretch of the
    machine falls on all the rows alike instead of on some of them; each row's value is the
    minimum over the rounds. `clock` is timeit's timer (a test may give a fake one); `progress`
    is called with the number of the round after each round.
    """
    timers = [timeit.Timer(r.stmt, r.setup, timer=clock, globals=dict(r.env)) for r in runs]
    per_round: dict[str, list[float]] = {r.name: [] for r in runs}
    check(len(per_round) == len(runs), "every workload has a name of its own")
    for i in range(rounds):
        for r, t in zip(runs, timers):
            seconds = sum(t.timeit(r.number) for _ in range(r.repeat))
            per_round[r.name].append(seconds / (r.repeat * r.number * r.ops) * 1e9)
        if progress is not None:
            progress(i + 1)
    return per_round


class Results:
    def __init__(self):
        self.rows: list[dict] = []  # in printing order, with section headers
        self.by_name: dict[str, dict] = {}

    def section(self, title: str) -> None:
        self.rows.append({"section": title})
        print(title, flush=True)

    def add(self, name: str, label: str, value: float, unit: str = "ns/op", **extra) -> float:
        """A row; `fault` among `extra` (a word, e.g. "stale") says that what was measured did not
        behave as it must, so the row is printed with it and every target built on it is not met."""
        row = {"name": name, "label": label, "value": value, "unit": unit, **extra}
        self.rows.append(row)
        self.by_name[name] = row
        mark = f"  [{row['fault']}]" if row.get("fault") else ""
        print(f"  {label:<72} {format_number(value):>10} {unit}{mark}", flush=True)
        return value

    def add_measured(self, runs: list[Run], per_round: dict[str, list[float]]) -> None:
        """Each run's row (the minimum over its rounds, with the rounds recorded), section by section."""
        sections: dict[str, list[Run]] = {}
        for r in runs:
            sections.setdefault(r.section, []).append(r)
        for title, rs in sections.items():
            self.section(title)
            for r in rs:
                values = per_round[r.name]
                self.add(r.name, r.label, min(values), r.unit, rounds=len(values), per_round=values, **r.extra)
                for name, label, divisor, unit in r.also:
                    scaled = [v / divisor for v in values]
                    self.add(name, label, min(scaled), unit, rounds=len(scaled), per_round=scaled)
            print()

    def value(self, name: str) -> float:
        return self.by_name[name]["value"]


def format_number(x: float) -> str:
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "n/a"
    if abs(x) >= 100:
        return f"{x:,.0f}"
    return f"{x:.1f}"


def check(cond: bool, what: str) -> None:
    """Behaviour checks (never speed): a cache that does not work would give meaningless rows."""
    if not cond:
        raise SystemExit(f"bench: sanity check failed: {what}")


class Plan:
    """The workloads of the one interleaved schedule, and the checks to make once it has run."""

    def __init__(self):
        self.runs: list[Run] = []
        self.after: list = []  # callables, each making its checks

    def add(self, *runs: Run) -> None:
        self.runs.extend(runs)


# ---- hits: floor and corvane -----------------------------------------------------------------


FLOOR_HITS = [
    # name, label, class, statement
    ("plain.base", "plain method call, no arguments", Plain, "c.base()"),
    ("plain.area", "plain method call, area(3)", Plain, "c.area(3)"),
    ("plain.area_kw", "plain method call, area(width=3, height=2)", Plain, "c.area(width=3, height=2)"),
    ("memo.base", "dict memo hit, no arguments", DictMemo, "c.base()"),
    ("memo.area", "dict memo hit, area(3)", DictMemo, "c.area(3)"),
    ("memo.area_kw", "dict memo hit, area(width=3, height=2)", DictMemo, "c.area(width=3, height=2)"),
    ("lru.base", "lru_cache(maxsize=None) hit, no arguments", LruCache, "c.base()"),
    ("lru.area", "lru_cache(maxsize=None) hit, area(3)", LruCache, "c.area(3)"),
    ("lru.area_kw", "lru_cache(maxsize=None) hit, area(width=3, height=2)", LruCache,
     "c.area(width=3, height=2)"),
    ("cache.base", "functools.cache hit, no arguments", FunctoolsCache, "c.base()"),
    ("cached_property.base", "functools.cached_property read, no arguments", CachedProperty, "c.base"),
    ("cachetools.base", "cachetools.cachedmethod (dict) hit, no arguments", CachetoolsDict, "c.base()"),
    ("cachetools.area", "cachetools.cachedmethod (dict) hit, area(3)", CachetoolsDict, "c.area(3)"),
    ("cachetools.area_kw", "cachetools.cachedmethod (dict) hit, area(width=3, height=2)", CachetoolsDict,
     "c.area(width=3, height=2)"),
    ("cachetools_cache.area", "cachetools.cachedmethod (Cache) hit, area(3)", CachetoolsCache, "c.area(3)"),
]

CORVANE_HITS = [
    ("corvane.base", "hit, no arguments", Corvane, "c.base()"),
    ("corvane.area", "hit, area(3) (positional, default filled in)", Corvane, "c.area(3)"),
    ("corvane.area_kw", "hit, area(width=3, height=2) (keywords)", Corvane, "c.area(width=3, height=2)"),
    ("corvane.area_wrapped", "hit, area(3) of a functools.wraps-wrapped method", CorvaneWrapped, "c.area(3)"),
    ("corvane.area_tagged", "hit, area(3) of a function with an attribute", CorvaneTagged, "c.area(3)"),
]

# About fifteen times slower than the other hits: fewer executions per timed run keep a round short.
SLOW_HIT_CLASSES = (CachetoolsDict, CachetoolsCache)


def plan_hits(cfg: Config, plan: Plan) -> None:
    """All hit rows, floor and corvane."""
    for method in (LruCache.base, LruCache.area):
        method.cache_clear()  # and its counts, which the check after the rounds reads
    objects: dict[type, object] = {}
    for rows, section in ((FLOOR_HITS, "floor"), (CORVANE_HITS, "corvane")):
        for name, label, cls, stmt in rows:
            obj = objects.setdefault(cls, cls())
            exec(stmt, {"c": obj})  # the first execution fills the cache; every timed one is a hit
            number = cfg.slow_hit_number if cls in SLOW_HIT_CLASSES else cfg.hit_number
            plan.add(Run(name, label, stmt, setup="c = _obj", env={"_obj": obj}, number=number,
                         section=section))

    def after():
        timed = cfg.hit_number * cfg.rounds
        info = LruCache.area.cache_info()
        check(info.misses == 2 and info.hits >= 2 * timed, f"lru_cache served the hits ({info})")
        check(len(objects[CachetoolsDict].cache) == 3, "cachetools kept one entry per spelling")
        c = objects[Corvane]
        check(c.area(3) is c.area(width=3, height=2) is c.area(3, 2), "one corvane key for every spelling")
        check(c.validation_state == {"base": "valid", ("area", (("height", 2), ("width", 3))): "valid"},
              f"the corvane hits stored nothing new ({c.validation_state})")
        for cls in (CorvaneWrapped, CorvaneTagged):
            states = objects[cls].validation_state
            check(states == {("area", (("height", 2), ("width", 3))): "valid"},
                  f"{cls.__name__} keys as the plain method does ({states})")

    plan.after.append(after)


# ---- corvane ---------------------------------------------------------------------------------


def fill_chain(c: CorvaneDeps, length: int) -> None:
    c.link(length - 1)


def fill_fanout(c: CorvaneDeps, width: int) -> None:
    for i in range(width):
        c.leaf(i)


def plan_corvane(cfg: Config, plan: Plan) -> None:
    section = "corvane"
    # Misses: a fresh instance (or a cleared cache) and fresh keys for every timed run. The
    # lru_cache rows use a class of their own, whose cache they clear without touching the hits'.
    m = cfg.miss_keys
    env = {"_keys": list(range(BIG, BIG + m)), "Corvane": Corvane, "DictMemo": DictMemo,
           "LruMisses": LruMisses}
    loop = "for k in keys: c.area(k)"
    plan.add(
        Run("corvane.miss", f"miss, area(k), {m:,} fresh keys on a fresh instance", loop,
            setup="c = Corvane(); keys = _keys", env=env, ops=m, section=section),
        Run("memo.miss", "  for scale: dict memo miss, same keys", loop,
            setup="c = DictMemo(); keys = _keys", env=env, ops=m, section=section),
        Run("lru.miss", "  for scale: lru_cache miss, same keys", loop,
            setup="LruMisses.area.cache_clear(); c = LruMisses(); keys = _keys", env=env, ops=m,
            section=section),
    )

    # update_cached_value on the root: each timed run updates the root on each of `instances`
    # instances whose dependents were all recomputed (made valid again) before the run, so every
    # update invalidates the whole chain or fan-out.
    for kind, length, fill in (("chain", cfg.chain_length, fill_chain),
                               ("fanout", cfg.fanout_width, fill_fanout)):
        insts = [CorvaneDeps() for _ in range(cfg.instances)]

        def revalidate(insts=insts, fill=fill, length=length):
            for x in insts:
                fill(x, length)

        revalidate()
        probe = insts[0]
        check(len(probe.validation_state) == length + 1
              and set(probe.validation_state.values()) == {"valid"}, f"{kind} built and valid")
        probe.update_cached_value("root", 0)
        invalid = sum(1 for s in probe.validation_state.values() if s == "invalid")
        check(invalid == length, f"an update of the root invalidates the whole {kind} ({invalid})")
        what = f"{length} long chain" if kind == "chain" else f"fan-out of {length} dependents"
        plan.add(Run(f"corvane.update_{kind}", f"update_cached_value('root', 0), {what}",
                     "for x in insts: x.update_cached_value('root', 0)", setup="_revalidate(); insts = _insts",
                     env={"_revalidate": revalidate, "_insts": insts}, ops=len(insts), section=section))

    # clear_cache: each timed run clears `instances` stores of `clear_entries` values each,
    # refilled before the run; and the call on a store holding nothing.
    insts = [Corvane() for _ in range(cfg.instances)]
    ce = cfg.clear_entries

    def refill():
        for x in insts:
            for i in range(ce):
                x.area(i)

    refill()
    insts[0].clear_cache()
    check(insts[0].cached_values == {}, "clear_cache emptied the values")
    plan.add(
        Run("corvane.clear_cache", f"clear_cache(), {ce} values stored", "for x in insts: x.clear_cache()",
            setup="_refill(); insts = _insts", env={"_refill": refill, "_insts": insts}, ops=len(insts),
            section=section),
        Run("corvane.clear_cache_empty", "clear_cache(), nothing stored", "c.clear_cache()",
            setup="c = _obj", env={"_obj": Corvane()}, number=cfg.hit_number, section=section),
    )

    # The three properties on a store of `props_entries` entries: base and area(i) for the
    # rest, each area declaring and calling base (so the graph has one edge per area entry).
    store = CorvaneDeps()
    pe = cfg.props_entries
    for i in range(pe - 1):
        store.area(i)
    check(len(store.cached_values) == pe and len(store.validation_state) == pe,
          f"the property store holds {pe} entries")
    check(len(store.dependency_graph["base"]) == pe - 1, "area entries depend on base")
    for p in ("cached_values", "dependency_graph", "validation_state"):
        plan.add(Run(f"corvane.{p}", f"{p} read, {pe:,} entries", f"c.{p}", setup="c = _obj",
                     env={"_obj": store}, number=cfg.props_number, unit="ns/read", section=section,
                     extra={"entries": pe},
                     also=((f"corvane.{p}_per_entry", f"  {p}, per entry", pe, "ns/entry"),)))


# ---- growth ----------------------------------------------------------------------------------


GROWTH_CLEARED = 200  # values cleared one at a time by a timed run of the clear rows


def plan_growth(cfg: Config, plan: Plan) -> None:
    section = "growth"
    # Computing N keys: a fresh instance (or a cleared lru_cache) for every timed run; at the
    # small N a round adds up `growth_small_repeats` such runs.
    small, large = cfg.growth_keys
    for n, repeat in ((small, cfg.growth_small_repeats), (large, 1)):
        env = {"_keys": list(range(BIG, BIG + n)), "Corvane": Corvane, "LruMisses": LruMisses}
        plan.add(
            Run(f"growth.compute_{n}", f"compute {n:,} distinct keys, fresh instance: per key",
                "for k in keys: c.area(k)", setup="c = Corvane(); keys = _keys", env=env, ops=n,
                repeat=repeat, unit="ns/key", section=section, extra={"n": n}),
            Run(f"growth.lru_compute_{n}", f"  for scale: lru_cache, {n:,} keys: per key",
                "for k in keys: c.area(k)",
                setup="LruMisses.area.cache_clear(); c = LruMisses(); keys = _keys", env=env, ops=n,
                repeat=repeat, unit="ns/key", section=section, extra={"n": n}),
        )

    # Clearing values one at a time in a store of N keys: the first CLEARED keys' values, the
    # store filled afresh before every timed run. A clear must cost the same whatever N.
    for n, repeat in ((small, cfg.growth_small_repeats), (large, 1)):
        env = {"_keys": list(range(BIG, BIG + n)), "_cleared": list(range(BIG, BIG + GROWTH_CLEARED)),
               "Corvane": Corvane}
        plan.add(
            Run(f"growth.clear_{n}", f"clear_cached_value of {GROWTH_CLEARED:,} values, one at a time, "
                f"in a store of {n:,} keys: per clear", "for k in cleared: clear('area', width=k, height=2)",
                setup="c = Corvane(); keys = _keys\nfor k in keys: c.area(k)\n"
                      "clear = c.clear_cached_value; cleared = _cleared",
                env=env, ops=GROWTH_CLEARED, repeat=repeat, unit="ns/clear", section=section, extra={"n": n}),
        )

    # Fan-outs: root with d dependents that declare it; before every timed run the dependents are
    # recomputed, so the timed update makes all d of them invalid.
    small, large = cfg.growth_fanout
    for d, repeat in ((small, cfg.growth_small_repeats), (large, 1)):
        c = CorvaneDeps()
        fill_fanout(c, d)
        c.update_cached_value("root", 0)
        check(sum(1 for s in c.validation_state.values() if s == "invalid") == d,
              f"an update of the root invalidates all {d} dependents")
        plan.add(Run(f"growth.invalidate_{d}",
                     f"invalidate a fan-out of {d:,} dependents (update root): per dependent",
                     "c.update_cached_value('root', 0)", setup="_fill(_c, _d); c = _c",
                     env={"_fill": fill_fanout, "_c": c, "_d": d}, ops=d, repeat=repeat,
                     unit="ns/dependent", section=section, extra={"n": d}))


def bench_timed(cfg: Config, res: Results) -> list[str]:
    """Every timed row in one schedule of `cfg.rounds` interleaved rounds; returns the order."""
    plan = Plan()
    plan_hits(cfg, plan)
    plan_corvane(cfg, plan)
    plan_growth(cfg, plan)
    gc.collect()
    print(f"timing {len(plan.runs)} workloads in {cfg.rounds} interleaved rounds, "
          f"each workload once per round ...", end="", flush=True)
    per_round = measure(plan.runs, cfg.rounds, progress=lambda i: print(f" {i}", end="", flush=True))
    print("\n", flush=True)
    for after in plan.after:
        after()
    res.add_measured(plan.runs, per_round)
    LruMisses.area.cache_clear()
    order = [r.name for r in plan.runs]
    del plan
    gc.collect()
    return order


# ---- memory ----------------------------------------------------------------------------------


class MemCorvane(CorvaneBase):
    @corvaned()
    def area(self, width, height=2):
        return width


class MemLru:
    @functools.lru_cache(maxsize=None)
    def area(self, width, height=2):
        return width


class MemDictMemo:
    def __init__(self):
        self._memo = {}

    def area(self, width, height=2):
        memo = self._memo
        key = (width, height)
        try:
            return memo[key]
        except KeyError:
            pass
        value = memo[key] = width
        return value


MEMORY_KINDS = {"corvane": MemCorvane, "lru_cache": MemLru, "dict_memo": MemDictMemo}


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(kind: str, calls: int) -> dict:
    """Runs in a fresh process: resident-size growth over `calls` distinct cached calls.

    The argument ints are made before the first reading, so neither side pays for them; the
    methods return their argument, so no value object is made either. What remains is the cost of
    keeping one entry: the key and the cache's own bookkeeping.
    """
    cls = MEMORY_KINDS[kind]
    args = list(range(BIG, BIG + calls))
    obj = cls()
    obj.area(-1)  # first call outside the measurement: lazy set-up of the call path
    gc.collect()
    before = resident_bytes()
    for w in args:
        obj.area(w)
    gc.collect()
    after = resident_bytes()
    out = {"kind": kind, "calls": calls, "rss_before": before, "rss_after": after,
           "bytes_per_entry": (after - before) / calls}
    if kind == "corvane":
        # Read after the second reading: the key tuples that a report builds are not measured.
        values = obj.cached_values
        check(len(values) == calls + 1, f"corvane stored every call ({len(values)})")
        out["key_example"] = repr(next(k for k in values if k[1][1][1] >= BIG))
    elif kind == "lru_cache":
        check(MemLru.area.cache_info().currsize == calls + 1, "lru_cache stored every call")
    return out


# A sweep: instruments priced at many rates, then cleared. What tracemalloc sees per instance,
# with the instances alive, after clear_cache(): swept at SWEEP_RATES rates against one put to the
# same use at one rate (fresh) and one never used, one child process each.


class SweepInstrument(CorvaneBase):
    @corvaned()
    def notional(self):
        return 100.0

    @corvaned(track_runtime_dependencies=True)
    def discount(self, rate):
        return 1.0 / (1.0 + rate)

    @corvaned(track_runtime_dependencies=True)
    def price(self, rate):
        return self.notional() * self.discount(rate)


SWEEP_RATES = 200
SWEEP_KINDS = ("swept", "fresh", "unused")


def sweep_child(kind: str, n: int) -> dict:
    """Runs in a fresh process; see the comment above. The rates are made before tracing."""
    rates = [i / 10_000 for i in range(SWEEP_RATES)] if kind == "swept" else [0.5]
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    objs = [SweepInstrument() for _ in range(n)]
    if kind != "unused":
        for o in objs:
            for r in rates:
                o.price(r)
            o.clear_cache()
    gc.collect()
    grown = (tracemalloc.get_traced_memory()[0] - before) / n
    tracemalloc.stop()
    check(objs[0].cached_values == {}, f"sweep {kind}: clear_cache removed every value")
    return {"kind": kind, "instances": n, "rates": len(rates), "traced_per_instance": grown,
            "keys_left": len(objs[0].validation_state)}


def bench_memory(cfg: Config, res: Results) -> dict:
    res.section("memory")
    out = {}
    for kind in MEMORY_KINDS:
        proc = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--memory-child", kind,
                               "--calls", str(cfg.memory_calls)],
                              capture_output=True, text=True, check=False)
        if proc.returncode != 0:
            sys.stderr.write(proc.stderr)
            raise SystemExit(f"bench: memory child {kind} failed with exit code {proc.returncode}")
        out[kind] = json.loads(proc.stdout.strip().splitlines()[-1])
    calls = cfg.memory_calls
    cv = out["corvane"]
    # One child process per kind: one measurement each, not part of the interleaved rounds.
    res.add("memory.corvane", f"corvane, {calls:,} distinct calls area(w): resident growth per entry",
            cv["bytes_per_entry"], unit="B/entry", rounds=1)
    res.add("memory.lru_cache", "lru_cache, same calls", out["lru_cache"]["bytes_per_entry"], unit="B/entry",
            rounds=1)
    res.add("memory.dict_memo", "  for scale: dict memo, same calls", out["dict_memo"]["bytes_per_entry"],
            unit="B/entry", rounds=1)
    print(f"    corvane keeps each key compactly (its hash, its shape, its argument values); "
          f"reported as e.g. {cv['key_example']}")
    n = cfg.sweep_instances
    sweep = {kind: run_json_child("--sweep-child", "sweep", kind, n, False) for kind in SWEEP_KINDS}
    out["sweep"] = sweep
    res.add("memory.sweep.swept", f"corvane, {n:,} instruments swept at {SWEEP_RATES} rates, after clear_cache(): "
            f"traced per instance ({sweep['swept']['keys_left']} keys left)",
            sweep["swept"]["traced_per_instance"], unit="B/instance", rounds=1)
    res.add("memory.sweep.fresh", "  the same at one rate, after clear_cache()",
            sweep["fresh"]["traced_per_instance"], unit="B/instance", rounds=1)
    res.add("memory.sweep.unused", "  for scale: never used", sweep["unused"]["traced_per_instance"],
            unit="B/instance", rounds=1)
    return out


# ---- many small instances ----------------------------------------------------------------------
#
# Models are often many instances with a few cached values each. Each kind runs in a fresh child
# process: N instances of a class with five entries a(), b(), c() = a() + b() (tracked), m(1.0),
# m(2.0); resident growth per instance when empty, when warm and after freeing them all, what
# tracemalloc sees of the warm growth (in a second child, tracing from the start), and the times
# of each step over all N instances (one pass each, so a shared machine's noise shows).


class SmallCorvane(CorvaneBase):
    @corvaned()
    def a(self):
        return 1.5

    @corvaned()
    def b(self):
        return 2.5

    @corvaned(track_runtime_dependencies=True)
    def c(self):
        return self.a() + self.b()

    @corvaned()
    def m(self, x):
        return x * 2


class SmallMemo:
    def __init__(self):
        self._memo = {}

    def a(self):
        try:
            return self._memo["a"]
        except KeyError:
            value = self._memo["a"] = 1.5
            return value

    def b(self):
        try:
            return self._memo["b"]
        except KeyError:
            value = self._memo["b"] = 2.5
            return value

    def c(self):
        try:
            return self._memo["c"]
        except KeyError:
            value = self._memo["c"] = self.a() + self.b()
            return value

    def m(self, x):
        key = ("m", x)
        try:
            return self._memo[key]
        except KeyError:
            value = self._memo[key] = x * 2
            return value


class SmallLru:
    @functools.lru_cache(maxsize=None)
    def a(self):
        return 1.5

    @functools.lru_cache(maxsize=None)
    def b(self):
        return 2.5

    @functools.lru_cache(maxsize=None)
    def c(self):
        return self.a() + self.b()

    @functools.lru_cache(maxsize=None)
    def m(self, x):
        return x * 2


SMALL_KINDS = {"corvane": SmallCorvane, "dict_memo": SmallMemo, "lru_cache": SmallLru}


def warm_small(objs) -> None:
    for o in objs:
        o.a()
        o.b()
        o.c()
        o.m(1.0)
        o.m(2.0)


def update_small(kind: str, objs) -> None:
    # The change that recomputing c must see: a takes a new value, and c is invalid.
    if kind == "corvane":
        for o in objs:
            o.update_cached_value("a", 3.5)
    else:  # the dict memo invalidates by hand
        for o in objs:
            memo = o._memo
            memo["a"] = 3.5
            del memo["c"]


def small_child(kind: str, n: int, traced: bool) -> dict:
    """Runs in a fresh process; see the section's comment."""
    cls = SMALL_KINDS[kind]
    if traced:
        tracemalloc.start()
    gc.collect()
    gc.disable()
    out: dict = {"kind": kind, "instances": n}
    clock = time.perf_counter
    rss0 = resident_bytes()
    traced0 = tracemalloc.get_traced_memory()[0] if traced else 0
    t = clock()
    objs = [cls() for _ in range(n)]
    out["create_s"] = clock() - t
    rss1 = resident_bytes()
    t = clock()
    warm_small(objs)
    out["warm_s"] = clock() - t
    rss2 = resident_bytes()
    if traced:
        out["traced_warm_growth"] = (tracemalloc.get_traced_memory()[0] - traced0) / n
    t = clock()
    warm_small(objs)
    out["hits_s"] = clock() - t
    if kind != "lru_cache":
        t = clock()
        update_small(kind, objs)
        out["update_s"] = clock() - t
        t = clock()
        for o in objs:
            o.c()
        out["recompute_s"] = clock() - t
        check(objs[0].c() == 6.0, f"{kind}: c was recomputed from the new a")
    t = clock()
    del objs
    gc.enable()
    gc.collect()
    out["free_s"] = clock() - t
    rss3 = resident_bytes()
    out.update(empty_b=(rss1 - rss0) / n, warm_b=(rss2 - rss0) / n, left_b=(rss3 - rss0) / n)
    if kind == "lru_cache":
        out["left_b"] = None  # the caches keep every instance alive
    return out


def run_json_child(flag: str, what: str, kind: str, n: int, traced: bool, env: dict | None = None) -> dict:
    """Runs this script in a fresh process with `flag kind --calls n` (and --traced; `env` added to
    its environment), and returns the JSON object its last line prints; `what` names the section
    in the error."""
    args = [sys.executable, str(Path(__file__).resolve()), flag, kind, "--calls", str(n)]
    if traced:
        args.append("--traced")
    proc = subprocess.run(args, capture_output=True, text=True, check=False, env=dict(os.environ, **(env or {})))
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"bench: {what} child {kind} failed with exit code {proc.returncode}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run_small_child(kind: str, n: int, traced: bool) -> dict:
    return run_json_child("--small-child", "small-instances", kind, n, traced)


# A realistic instrument: three inputs (spot, vol, rate), discount(t) and forward(t), and d1,
# price, delta and vega of (strike, t), all tracked: warmed through its four outputs it holds 9
# entries and 11 edges. Against the same methods memoised by hand in a dict (keys 'name' or
# ('name', args...)). Each kind in a fresh child process: resident growth per warm instance over
# N instances, and in a second child what tracemalloc sees of it.


class InstrumentCorvane(CorvaneBase):
    def __init__(self, q):
        self.q = q

    @corvaned()
    def spot(self):
        return 100.0 + self.q

    @corvaned()
    def vol(self):
        return 0.2

    @corvaned()
    def rate(self):
        return 0.03

    @corvaned(track_runtime_dependencies=True)
    def discount(self, t):
        return math.exp(-self.rate() * t)

    @corvaned(track_runtime_dependencies=True)
    def forward(self, t):
        return self.spot() / self.discount(t)

    @corvaned(track_runtime_dependencies=True)
    def d1(self, strike, t):
        v = self.vol()
        return (math.log(self.forward(t) / strike) + v * v / 2 * t) / (v * math.sqrt(t))

    @corvaned(track_runtime_dependencies=True)
    def price(self, strike, t):
        return self.discount(t) * (self.forward(t) * self.d1(strike, t) - strike)

    @corvaned(track_runtime_dependencies=True)
    def delta(self, strike, t):
        return self.discount(t) * self.d1(strike, t)

    @corvaned(track_runtime_dependencies=True)
    def vega(self, strike, t):
        return self.d1(strike, t) * 0.4


class InstrumentMemo:
    def __init__(self, q):
        self.q = q
        self._memo = {}

    def spot(self):
        m = self._memo
        try:
            return m["spot"]
        except KeyError:
            value = m["spot"] = 100.0 + self.q
            return value

    def vol(self):
        m = self._memo
        try:
            return m["vol"]
        except KeyError:
            value = m["vol"] = 0.2
            return value

    def rate(self):
        m = self._memo
        try:
            return m["rate"]
        except KeyError:
            value = m["rate"] = 0.03
            return value

    def discount(self, t):
        m, k = self._memo, ("discount", t)
        try:
            return m[k]
        except KeyError:
            value = m[k] = math.exp(-self.rate() * t)
            return value

    def forward(self, t):
        m, k = self._memo, ("forward", t)
        try:
            return m[k]
        except KeyError:
            value = m[k] = self.spot() / self.discount(t)
            return value

    def d1(self, strike, t):
        m, k = self._memo, ("d1", strike, t)
        try:
            return m[k]
        except KeyError:
            v = self.vol()
            value = m[k] = (math.log(self.forward(t) / strike) + v * v / 2 * t) / (v * math.sqrt(t))
            return value

    def price(self, strike, t):
        m, k = self._memo, ("price", strike, t)
        try:
            return m[k]
        except KeyError:
            value = m[k] = self.discount(t) * (self.forward(t) * self.d1(strike, t) - strike)
            return value

    def delta(self, strike, t):
        m, k = self._memo, ("delta", strike, t)
        try:
            return m[k]
        except KeyError:
            value = m[k] = self.discount(t) * self.d1(strike, t)
            return value

    def vega(self, strike, t):
        m, k = self._memo, ("vega", strike, t)
        try:
            return m[k]
        except KeyError:
            value = m[k] = self.d1(strike, t) * 0.4
            return value


INSTRUMENT_KINDS = {"corvane": InstrumentCorvane, "dict_memo": InstrumentMemo}


def instrument_child(kind: str, n: int, traced: bool) -> dict:
    """Runs in a fresh process: growth per instance of n instruments made and warmed."""
    cls = INSTRUMENT_KINDS[kind]
    strike, t = 100.0, 1.0  # made once: neither kind pays for its arguments
    cls(1).price(strike, t)  # lazy set-up of the call paths, outside the measurement
    if traced:
        tracemalloc.start()
    gc.collect()
    gc.disable()
    rss0 = resident_bytes()
    traced0 = tracemalloc.get_traced_memory()[0] if traced else 0
    objs = [cls(1 + k % 100) for k in range(n)]
    for o in objs:
        o.vol()
        o.price(strike, t)
        o.delta(strike, t)
        o.vega(strike, t)
    out = {"kind": kind, "instances": n, "warm_b": (resident_bytes() - rss0) / n}
    if traced:
        out["traced_b"] = (tracemalloc.get_traced_memory()[0] - traced0) / n
    if kind == "corvane":
        o = objs[0]
        out["entries"] = len(o.cached_values)
        out["edges"] = sum(len(s) for s in o.dependency_graph.values())
    gc.enable()
    return out


def bench_instrument(cfg: Config, res: Results) -> None:
    n = cfg.small_instances // 2
    got = {kind: run_json_child("--instrument-child", "instrument", kind, n, False) for kind in INSTRUMENT_KINDS}
    for kind in INSTRUMENT_KINDS:
        got[kind]["traced_b"] = run_json_child("--instrument-child", "instrument", kind, n, True)["traced_b"]
    cv = got["corvane"]
    check(cv["entries"] == 9 and cv["edges"] == 11,
          f"the instrument holds 9 entries and 11 edges ({cv['entries']}, {cv['edges']})")
    print(f"  an instrument of 9 entries and 11 edges ({n:,} instances, one child process per kind, one run):")
    for kind in INSTRUMENT_KINDS:
        print(f"    {kind:<12} warm instance {got[kind]['warm_b']:>8,.0f} B resident, "
              f"{got[kind]['traced_b']:>8,.0f} B as tracemalloc sees it")
        for key in ("warm_b", "traced_b"):
            res.by_name[f"instrument.{kind}.{key}"] = {"name": f"instrument.{kind}.{key}",
                                                       "value": got[kind][key], "unit": "B", "rounds": 1}


SMALL_TIMES = ("create_s", "warm_s", "hits_s", "update_s", "recompute_s", "free_s")


def bench_small_instances(cfg: Config, res: Results) -> dict:
    n = cfg.small_instances
    res.section(f"many small instances ({n:,} instances, five entries each, one child process per kind and "
                f"round, {cfg.small_rounds} interleaved rounds: memory from the first, each time the minimum)")
    out: dict = {}
    for r in range(cfg.small_rounds):
        for kind in SMALL_KINDS:
            got = run_small_child(kind, n, False)
            if kind not in out:
                out[kind] = dict(got, rounds={k: [] for k in SMALL_TIMES})
            for k in SMALL_TIMES:
                if got.get(k) is not None:
                    out[kind]["rounds"][k].append(got[k])
    for kind in SMALL_KINDS:
        o = out[kind]
        for k in SMALL_TIMES:
            if o["rounds"][k]:
                o[k] = min(o["rounds"][k])
        o["traced_warm_growth"] = run_small_child(kind, n, True)["traced_warm_growth"]
        o["traced_share"] = o["traced_warm_growth"] / o["warm_b"] if o["warm_b"] > 0 else None
    header = ["", *SMALL_KINDS]
    rows = [
        ("empty instance", "empty_b", "B"),
        ("warm instance (5 entries)", "warm_b", "B"),
        ("left after freeing them all", "left_b", "B"),
        ("tracemalloc sees of the warm growth", "traced_share", ""),
        ("create", "create_s", "ms"),
        ("warm", "warm_s", "ms"),
        ("hits", "hits_s", "ms"),
        ("update a", "update_s", "ms"),
        ("recompute c", "recompute_s", "ms"),
        ("free", "free_s", "ms"),
    ]
    print("  " + f"{header[0]:<40}" + "".join(f"{h:>14}" for h in header[1:]))
    for label, key, unit in rows:
        cells = []
        for kind in SMALL_KINDS:
            v = out[kind].get(key)
            if v is None:
                cells.append("—")
            elif unit == "ms":
                cells.append(f"{v * 1e3:.0f} ms")
            elif unit == "B":
                cells.append(f"{v:,.0f} B")
            else:
                cells.append(f"{100 * v:.0f} %")
        print("  " + f"{label:<40}" + "".join(f"{c:>14}" for c in cells))
    # The same sizes as rows, for the targets.
    for kind in SMALL_KINDS:
        for key, unit in (("empty_b", "B"), ("warm_b", "B"), ("left_b", "B"), ("traced_share", "")):
            v = out[kind].get(key)
            if v is not None:
                res.by_name[f"small.{kind}.{key}"] = {"name": f"small.{kind}.{key}", "value": v, "unit": unit}
        for key in SMALL_TIMES:
            v = out[kind].get(key)
            if v is not None:
                res.by_name[f"small.{kind}.{key}"] = {"name": f"small.{kind}.{key}", "value": v, "unit": "s"}
    bench_instrument(cfg, res)
    big = res.by_name.get("memory.corvane"), res.by_name.get("memory.lru_cache")
    if all(big):
        print(f"  one big instance instead (the memory section): {big[0]['value']:,.0f} B per entry against "
              f"lru_cache's {big[1]['value']:,.0f} B")
    print()
    return out


# ---- a spreadsheet model -----------------------------------------------------------------------
#
# The job corvane is for: input cells and layers of formulas, each the mean of 2 to 4 cells of the
# layer below, run-time tracked; the outputs are the top layer. Against hand-written dirty flags
# (each cell knows its dependents; a change marks them dirty, a read recomputes what is dirty),
# recomputing every formula in order, and lru_cache with cache_clear() on every change. Each round
# times, for every kind: the first full computation (a fresh model, every output read), then a
# change of a few inputs reaching 1 % of the formulas with every output read after it, then one
# reaching 50 %. A change's time is also given per formula it reaches. Memory per formula cell is
# the resident growth of the first full computation in a fresh child process per kind. Every kind
# evaluates a formula through one method call of the same body; only what calls it differs.


def sheet_wiring(shape: tuple[int, int, int]) -> list[list[tuple[int, ...]]]:
    inputs, layers, width = shape
    rng = random.Random(2026)
    wiring, below = [], inputs
    for _ in range(layers):
        wiring.append([tuple(rng.sample(range(below), rng.randint(2, 4))) for _ in range(width)])
        below = width
    return wiring


def sheet_live(wiring, inputs: int) -> list[set]:
    """The cells that reading every output computes, layer by layer (the inputs first): the lazy
    kinds never compute a formula no output reads, nor read an input no such formula reads."""
    live = [set() for _ in range(len(wiring) + 1)]
    live[-1] = set(range(len(wiring[-1])))
    for layer in range(len(wiring), 0, -1):
        for i in live[layer]:
            live[layer - 1].update(wiring[layer - 1][i])
    return live


def sheet_changes(wiring, inputs: int, share: float) -> tuple[list[int], int]:
    """Inputs to change, picked at random among those the outputs read, until the live formulas they
    reach are at least `share` of all live formulas; with the number reached."""
    live = sheet_live(wiring, inputs)
    readers = [[[] for _ in range(inputs)]] + [[[] for _ in layer] for layer in wiring[:-1]]
    for layer, cells in enumerate(wiring):
        for i, srcs in enumerate(cells):
            if i not in live[layer + 1]:
                continue
            for j in srcs:
                readers[layer][j].append(i)
    total = sum(len(cells) for cells in live[1:])
    used = sorted(live[0])
    rng = random.Random(7 + int(share * 1000))
    rng.shuffle(used)
    reached: set = set()
    picked = []
    for i in used:
        picked.append(i)
        stack = [(1, k) for k in readers[0][i]]
        while stack:
            layer, k = stack.pop()
            if (layer, k) in reached:
                continue
            reached.add((layer, k))
            if layer < len(wiring):
                stack.extend((layer + 1, m) for m in readers[layer][k])
        if len(reached) >= share * total:
            break
    return picked, len(reached)


class SheetCorvane(CorvaneBase):
    def __init__(self, wiring, inputs):
        self.wiring = wiring
        self.inputs = list(inputs)

    @corvaned()
    def input(self, i):
        return self.inputs[i]

    @corvaned(track_runtime_dependencies=True)
    def cell(self, layer, i):
        srcs = self.wiring[layer - 1][i]
        total = 0.0
        if layer == 1:
            for j in srcs:
                total += self.input(j)
        else:
            for j in srcs:
                total += self.cell(layer - 1, j)
        return total / len(srcs)

    def outputs(self):
        top = len(self.wiring)
        return [self.cell(top, i) for i in range(len(self.wiring[-1]))]

    def change(self, i, value):
        self.inputs[i] = value
        self.update_cached_value("input", value, i=i)


class SheetDirty:
    def __init__(self, wiring, inputs):
        self.wiring = wiring
        self.inputs = list(inputs)
        self.values = [None] + [[0.0] * len(layer) for layer in wiring]
        self.dirty = [None] + [[True] * len(layer) for layer in wiring]
        self.readers = [[[] for _ in range(len(inputs))]] + [[[] for _ in layer] for layer in wiring]
        for layer, cells in enumerate(wiring):
            for i, srcs in enumerate(cells):
                for j in srcs:
                    self.readers[layer][j].append(i)

    def cell(self, layer, i):
        if not self.dirty[layer][i]:
            return self.values[layer][i]
        srcs = self.wiring[layer - 1][i]
        total = 0.0
        if layer == 1:
            for j in srcs:
                total += self.inputs[j]
        else:
            for j in srcs:
                total += self.cell(layer - 1, j)
        value = self.values[layer][i] = total / len(srcs)
        self.dirty[layer][i] = False
        return value

    def outputs(self):
        top = len(self.wiring)
        return [self.cell(top, i) for i in range(len(self.wiring[-1]))]

    def change(self, i, value):
        self.inputs[i] = value
        # A dirty cell's readers are dirty already, so the marking stops there.
        stack = [(1, k) for k in self.readers[0][i]]
        dirty = self.dirty
        while stack:
            layer, k = stack.pop()
            if dirty[layer][k]:
                continue
            dirty[layer][k] = True
            if layer < len(self.wiring):
                stack.extend((layer + 1, m) for m in self.readers[layer][k])


class SheetRecompute:
    """Every formula again, in order, each through one method call as in the other kinds (the
    formula written once, reading the layer below from a list)."""

    def __init__(self, wiring, inputs):
        self.wiring = wiring
        self.inputs = list(inputs)

    def cell(self, layer, i, below):
        srcs = self.wiring[layer - 1][i]
        total = 0.0
        for j in srcs:
            total += below[j]
        return total / len(srcs)

    def outputs(self):
        below = self.inputs
        for layer in range(1, len(self.wiring) + 1):
            below = [self.cell(layer, i, below) for i in range(len(self.wiring[layer - 1]))]
        return below

    def change(self, i, value):
        self.inputs[i] = value


class SheetLru:
    def __init__(self, wiring, inputs):
        self.wiring = wiring
        self.inputs = list(inputs)

    @functools.lru_cache(maxsize=None)
    def cell(self, layer, i):
        srcs = self.wiring[layer - 1][i]
        total = 0.0
        if layer == 1:
            for j in srcs:
                total += self.inputs[j]
        else:
            for j in srcs:
                total += self.cell(layer - 1, j)
        return total / len(srcs)

    def outputs(self):
        top = len(self.wiring)
        return [self.cell(top, i) for i in range(len(self.wiring[-1]))]

    def change(self, i, value):
        self.inputs[i] = value
        SheetLru.cell.cache_clear()


SHEET_KINDS = {"corvane": SheetCorvane, "dirty_flags": SheetDirty, "recompute_all": SheetRecompute,
               "lru_cache": SheetLru}


def sheet_inputs(n: int, shift: float = 0.0) -> list[float]:
    return [float(i % 97) + shift for i in range(n)]


def sheet_child(kind: str, shape: tuple[int, int, int]) -> dict:
    """Runs in a fresh process: resident growth of the first full computation, per formula cell."""
    wiring = sheet_wiring(shape)
    inputs = sheet_inputs(shape[0])
    gc.collect()
    gc.disable()
    rss0 = resident_bytes()
    model = SHEET_KINDS[kind](wiring, inputs)
    model.outputs()
    rss1 = resident_bytes()
    formulas = sum(len(cells) for cells in sheet_live(wiring, shape[0])[1:])
    out = {"kind": kind, "bytes_per_formula": (rss1 - rss0) / formulas}
    del model
    if kind == "lru_cache":
        SheetLru.cell.cache_clear()
    return out


def bench_spreadsheet(cfg: Config, res: Results) -> dict:
    shape = cfg.sheet
    inputs, layers, width = shape
    wiring = sheet_wiring(shape)
    live = sheet_live(wiring, inputs)
    formulas = sum(len(cells) for cells in live[1:])
    changes = {share: sheet_changes(wiring, inputs, share) for share in (0.01, 0.5)}
    edges = sum(len(wiring[layer - 1][i]) for layer in range(1, layers + 1) for i in live[layer])
    res.section(f"a spreadsheet model ({inputs:,} inputs, {layers} layers of {width:,} formulas, of which "
                f"{formulas:,} are read by the outputs, with {edges:,} edges; {cfg.sheet_rounds} interleaved "
                "rounds, each row the minimum)")
    times: dict = {kind: {"first": [], "change_1": [], "change_50": []} for kind in SHEET_KINDS}
    expected = None
    clock = time.perf_counter
    for r in range(cfg.sheet_rounds):
        for kind, cls in SHEET_KINDS.items():
            if kind == "lru_cache":
                SheetLru.cell.cache_clear()
            gc.collect()
            gc.disable()
            t = clock()
            model = cls(wiring, sheet_inputs(inputs))
            got = model.outputs()
            times[kind]["first"].append(clock() - t)
            if expected is None:
                expected = got
            check(got == expected, f"spreadsheet: {kind} computes what the others do")
            for share, key in ((0.01, "change_1"), (0.5, "change_50")):
                picked, _ = changes[share]
                t = clock()
                for i in picked:
                    model.change(i, 1000.0 + r + share)
                got = model.outputs()
                times[kind][key].append(clock() - t)
            check(got == SheetRecompute(wiring, model.inputs).outputs(),
                  f"spreadsheet: {kind} gives what recomputing gives after the changes")
            del model
            gc.enable()
    if "lru_cache" in SHEET_KINDS:
        SheetLru.cell.cache_clear()
    memory = {}
    for kind in SHEET_KINDS:
        if kind == "recompute_all":
            continue
        proc = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--sheet-child", kind],
                              capture_output=True, text=True, check=False,
                              env=dict(os.environ, CORVANE_BENCH_SHEET=",".join(map(str, shape))))
        if proc.returncode != 0:
            sys.stderr.write(proc.stderr)
            raise SystemExit(f"bench: spreadsheet child {kind} failed with exit code {proc.returncode}")
        memory[kind] = json.loads(proc.stdout.strip().splitlines()[-1])["bytes_per_formula"]
    for kind in SHEET_KINDS:
        first = min(times[kind]["first"])
        res.add(f"sheet.{kind}.first", f"{kind}: first full computation", first * 1e3, unit="ms",
                rounds=cfg.sheet_rounds, per_round=[v * 1e3 for v in times[kind]["first"]])
    for share, key in ((0.01, "change_1"), (0.5, "change_50")):
        picked, reached = changes[share]
        for kind in SHEET_KINDS:
            best = min(times[kind][key])
            res.add(f"sheet.{kind}.{key}",
                    f"{kind}: {len(picked)} inputs changed, reaching {reached:,} formulas ({100 * reached / formulas:.0f} %),"
                    f" outputs read, per formula reached",
                    best / reached * 1e6, unit="us", rounds=cfg.sheet_rounds,
                    per_round=[v / reached * 1e6 for v in times[kind][key]])
    for kind, b in memory.items():
        res.add(f"sheet.{kind}.memory", f"{kind}: resident growth of the first computation, per formula", b,
                unit="B", rounds=1)
    print()
    return {"shape": shape, "edges": edges, "changes": {str(k): {"inputs": len(v[0]), "reached": v[1]}
                                                        for k, v in changes.items()},
            "times": times, "memory": memory}


# ---- aggregates across instances ---------------------------------------------------------------
#
# A Book whose cached total() sums value() of each of N Instrument instances; value() is quantity *
# spot(), tracked, and spot() a cached input. Two ways of keeping the total current:
#   tracked: total() has run-time tracking on, so each instrument's value() it reads is a run-time
#     dependency of the book's total, and a change on an instrument invalidates it;
#   hand-wired: the book has a cached version() input that total() declares, and an instrument's
#     set_spot() bumps it (the book's touch()) after its own update.
# Timed in interleaved rounds of their own (each row the minimum): one instrument's set_spot(x)
# followed by book.total(), the update and the total timed together since the user pays for both,
# and the first book.total() over fresh instruments. Then the memory of an edge between instances
# against an edge within one instance, in fresh child processes (``--aggregate-child KIND``): what a
# tracked total adds over an untracked one, as tracemalloc sees it and as resident growth.
# Every book's total is compared with the sum worked out by hand, before the rounds and after them.
# A tracked total that kept its old value marks its rows and their targets "stale" (not met) and
# the run goes on; a hand-wired or plain total that did so is a fault of this script and stops it.


class Instrument(CorvaneBase):
    """A part of the tracked book: a change is its own update and nothing more."""

    def __init__(self, book, quantity):
        self.quantity = quantity  # no way back to the book: tracking finds the book's total

    @corvaned()
    def spot(self):
        return 10.0

    @corvaned(track_runtime_dependencies=True)
    def value(self):
        return self.quantity * self.spot()

    def set_spot(self, x):
        self.update_cached_value("spot", x)


class WiredInstrument(CorvaneBase):
    """A part of the hand-wired book: a change also bumps the book's version."""

    def __init__(self, book, quantity):
        self.book = book
        self.quantity = quantity

    @corvaned()
    def spot(self):
        return 10.0

    @corvaned(track_runtime_dependencies=True)
    def value(self):
        return self.quantity * self.spot()

    def set_spot(self, x):
        self.update_cached_value("spot", x)
        self.book.touch()


def sum_values(instruments) -> float:
    """The books' total, the same loop in every book."""
    total = 0.0
    for i in instruments:
        total += i.value()
    return total


class TrackedBook(CorvaneBase):
    def __init__(self):
        self.instruments = []

    @corvaned(track_runtime_dependencies=True)
    def total(self):
        return sum_values(self.instruments)


class WiredBook(CorvaneBase):
    def __init__(self):
        self.instruments = []

    @corvaned()
    def version(self):
        return 0

    def touch(self):
        self.update_cached_value("version", self.version() + 1)

    @corvaned(dependencies=["version"])
    def total(self):
        self.version()  # a declared input must hold a value when the total is stored
        return sum_values(self.instruments)


class UntrackedBook(CorvaneBase):
    """The tracked book's total without tracking: what the memory of the edges is measured against."""

    def __init__(self):
        self.instruments = []

    @corvaned()
    def total(self):
        return sum_values(self.instruments)


class PlainBook:
    """For scale: the total as a plain method, summed again from the cached values on every call."""

    def __init__(self):
        self.instruments = []

    def total(self):
        return sum_values(self.instruments)


# kind: (instrument class, book class)
AGGREGATE_BOOKS = {
    "tracked": (Instrument, TrackedBook),
    "wired": (WiredInstrument, WiredBook),
    "plain": (Instrument, PlainBook),
    "untracked": (Instrument, UntrackedBook),
}


def make_book(kind: str, n: int):
    """A book of `n` fresh instruments (quantities 1 to 100), nothing computed yet."""
    part, cls = AGGREGATE_BOOKS[kind]
    book = cls()
    book.instruments = [part(book, 1 + k % 100) for k in range(n)]
    return book


def book_truth(book) -> float:
    """The total worked out by hand from the instruments' spots, in the order total() adds them
    (so a current total equals it exactly: the spots are multiples of a quarter)."""
    total = 0.0
    for i in book.instruments:
        total += i.quantity * i.spot()
    return total


def stays_current(book, inst, x: float) -> bool:
    """Whether book.total() follows one of its instruments' set_spot(x)."""
    book.total()
    inst.set_spot(x)
    return book.total() == book_truth(book)


class LedgerTracked(CorvaneBase):
    """The same-instance analogue of the tracked book: total() reads N entries of its own."""

    def __init__(self, keys):
        self.keys = keys

    @corvaned()
    def value(self, k):
        return 2.0

    @corvaned(track_runtime_dependencies=True)
    def total(self):
        total = 0.0
        for k in self.keys:
            total += self.value(k)
        return total


class LedgerUntracked(CorvaneBase):
    def __init__(self, keys):
        self.keys = keys

    @corvaned()
    def value(self, k):
        return 2.0

    @corvaned()
    def total(self):
        total = 0.0
        for k in self.keys:
            total += self.value(k)
        return total


AGGREGATE_EDGE_KINDS = ("external_tracked", "external_untracked", "same_tracked", "same_untracked")


def aggregate_child(kind: str, n: int, traced: bool) -> dict:
    """Runs in a fresh process: the growth of one total() over `n` parts whose values are stored.

    external: a book over n instruments; same: one instance reading n entries of its own. The
    parts, their values and the argument ints are made before the first reading, so what a tracked
    total adds over an untracked one is the memory of its n edges.
    """
    if traced:
        tracemalloc.start()
    where, tracking = kind.split("_")
    if where == "external":
        book = make_book(tracking, n)
        for i in book.instruments:
            i.value()
        truth = book_truth(book)
    else:
        book = (LedgerTracked if tracking == "tracked" else LedgerUntracked)(list(range(BIG, BIG + n)))
        for k in book.keys:
            book.value(k)
        truth = 2.0 * n
    gc.collect()
    gc.disable()
    rss0 = resident_bytes()
    traced0 = tracemalloc.get_traced_memory()[0] if traced else 0
    got = book.total()
    traced1 = tracemalloc.get_traced_memory()[0] if traced else 0
    rss1 = resident_bytes()
    gc.enable()
    check(got == truth, f"aggregates: the {kind} total adds up its parts ({got} against {truth})")
    out = {"kind": kind, "edges": n, "rss_growth": rss1 - rss0,
           "traced_growth": traced1 - traced0 if traced else None}
    # Read after the memory: the tracked book must follow a change on one of its parts.
    if kind == "external_tracked":
        out["current_after_update"] = stays_current(book, book.instruments[0], 20.0)
    elif kind == "same_tracked":
        readers = sum(1 for deps in book.dependency_graph.values() if "total" in deps)
        check(readers == n, f"aggregates: the same-instance total depends on its {n} entries ({readers})")
        book.update_cached_value("value", 4.0, k=book.keys[0])
        check(book.total() == truth + 2.0, "aggregates: the same-instance total follows an update")
    return out


def run_aggregate_child(kind: str, n: int, traced: bool) -> dict:
    return run_json_child("--aggregate-child", "aggregates", kind, n, traced)


STALE = "stale"
STALE_WHY = ("the tracked book.total() kept its old value after an instrument's update: its time is of a "
             "total that does not follow its parts, so it counts as not met")


def bench_aggregates(cfg: Config, res: Results) -> dict:
    """The timed rows of the section, in rounds of their own, then its memory rows."""
    return dict(time_aggregates(cfg, res), **aggregate_edge_memory(cfg, res))


def time_aggregates(cfg: Config, res: Results) -> dict:
    n, count = cfg.aggregate_instruments, cfg.aggregate_changes
    section = (f"aggregates across instances ({n:,} instruments in one book; a change is an update and the "
               f"total after it, both timed; {cfg.aggregate_rounds} interleaved rounds of their own, each row "
               "the minimum)")
    stale: dict[str, str] = {}  # row name -> what was seen

    def judge(kind: str, current: bool, when: str, rows: list[str]) -> None:
        if current:
            return
        check(kind == "tracked", f"aggregates: the {kind} book's total follows an update ({when})")
        for name in rows:
            stale.setdefault(name, when)

    # After an update: the books of the timed runs, each warm, checked once before the rounds.
    # Every kind changes the same instruments in the same order, each to a spot it has not held.
    runs, books, made = [], {}, {}
    labels = {
        "tracked": "tracked: one instrument's set_spot(x), then book.total()",
        "wired": "hand-wired (set_spot bumps the book's version()): the same",
        "plain": "  for scale: a plain total, summed on every call: the same",
    }
    for kind, label in labels.items():
        book = books[kind] = make_book(kind, n)
        judge(kind, stays_current(book, book.instruments[-1], 9.75), "before the rounds",
              [f"agg.{kind}.update_total"])
        rng, step = random.Random(32), itertools.count(1)

        def changes(book=book, rng=rng, step=step):
            return [(book.instruments[rng.randrange(n)], 10.0 + next(step) / 4) for _ in range(count)]

        runs.append(Run(f"agg.{kind}.update_total", f"{label}, per change",
                        "for i, x in changes: i.set_spot(x); book.total()",
                        setup="changes = _changes(); book = _book", env={"_changes": changes, "_book": book},
                        ops=count, unit="ns/change", section=section, extra={"n": n}))
    # The first total over fresh instruments: a new book before every timed run; the last one made
    # is kept for the checks.
    for kind, label in (("tracked", "tracked: the first book.total() over fresh instruments"),
                        ("wired", "hand-wired: the same")):
        def fresh(kind=kind):
            book = made[kind] = make_book(kind, n)
            return book

        runs.append(Run(f"agg.{kind}.first_total", f"{label}, per instrument", "book.total()",
                        setup="book = _fresh()", env={"_fresh": fresh}, ops=n, unit="ns/instrument",
                        section=section, extra={"n": n}))
    gc.collect()
    per_round = measure(runs, cfg.aggregate_rounds)
    for kind, book in books.items():
        judge(kind, book.total() == book_truth(book), "after the rounds", [f"agg.{kind}.update_total"])
    for kind, book in made.items():
        check(book.total() == book_truth(book), f"aggregates: the first {kind} total adds up its parts")
        judge(kind, stays_current(book, book.instruments[0], 9.75), "on a book of the first-total rows",
              [f"agg.{kind}.first_total"])
    for r in runs:
        if r.name in stale:
            r.extra.update(fault=STALE, fault_when=stale[r.name])
    res.add_measured(runs, per_round)
    del books, made
    gc.collect()
    if stale:
        print(f"  {STALE}: {STALE_WHY}")
    for what, row, goal in (("after one update", "update_total", 1.2), ("first total", "first_total", 1.3)):
        t, w = res.by_name[f"agg.tracked.{row}"], res.by_name[f"agg.wired.{row}"]
        print(f"  {what}: tracked {format_number(t['value'])} against hand-wired {format_number(w['value'])} "
              f"{t['unit']}, {t['value'] / w['value']:.2f}x (target <= {goal})"
              + (f", {t['fault']}: not met" if t.get("fault") else ""))
    print()
    return {"instruments": n, "changes": count, "rounds": cfg.aggregate_rounds,
            "timing": [r.name for r in runs], "stale": stale}


def aggregate_edge_memory(cfg: Config, res: Results) -> dict:
    """Memory per edge: each kind in a fresh process, once traced and once for the resident size.

    The target is on what tracemalloc sees, which counts every byte taken through the interpreter's
    allocators (as the store's records are) and nothing else. The resident growth is for scale
    only: it would also count memory taken from the C allocator directly, but a few hundred
    kilobytes of edges land partly in freed memory that is resident already, so from run to run it
    gives anything from a quarter of the traced figure to all of it.
    """
    edges = cfg.aggregate_edges
    res.section(f"aggregates across instances: memory per edge ({edges:,} edges; a tracked total's growth "
                "less an untracked one's, one child process per kind and reading)")
    children = {kind: {"resident": run_aggregate_child(kind, edges, False),
                       "traced": run_aggregate_child(kind, edges, True)}
                for kind in AGGREGATE_EDGE_KINDS}
    edges_stale = not (children["external_tracked"]["resident"]["current_after_update"]
                       and children["external_tracked"]["traced"]["current_after_update"])
    for where, name, label in (("external", "external", "between instances (a book's total over instruments)"),
                               ("same", "same_instance", "within one instance (a total over its own entries)")):
        fault = dict(fault=STALE, fault_when="in the child process") if where == "external" and edges_stale else {}
        for reading, key, suffix, text in (("traced", "traced_growth", "", f"{label}: traced"),
                                           ("resident", "rss_growth", "_resident", "  the same, resident growth")):
            grown = children[f"{where}_tracked"][reading][key] - children[f"{where}_untracked"][reading][key]
            res.add(f"agg.edge.{name}{suffix}", f"{text}, per edge", grown / edges, unit="B/edge", rounds=1,
                    n=edges, **fault)
    if edges_stale:
        print(f"  {STALE}: the tracked book kept its old total after an update, so it holds no edges to measure")
    print()
    return {"edges": edges, "edges_stale": edges_stale, "memory_children": children}


# ---- instances that travel ---------------------------------------------------------------------
#
# N warm instances, each with four entries whose values depend on the instance's quantity: a(),
# b() = a() + 1 (tracked, so its edge to a() travels too), m(1.0) and m(2.0). Against a hand-written
# dict memo (the memo a dict attribute) and functools.cached_property (one property per value used,
# as a property takes no arguments); both pickle their __dict__, so their caches travel with them.
# Rows: the size of pickle.dumps(the list of N instances, protocol 5), per entry and per instance;
# pickle.dumps and pickle.loads of that list, and their sum round by round; copy.deepcopy of one
# warm instance. The pickling is timed in a fresh child process per kind and round
# (``--travel-child KIND``), which makes its own warm instances and times dumps and loads in turn,
# the best of each: in one process, each kind's loads would allocate among what the other kinds'
# objects and loads had left. A timed load keeps what it made until its timing is over, so freeing
# the copies is not part of it. The deep copies are timed in interleaved rounds of their own (a
# deep copy is freed as the next one is made, as in timeit). Each row is the minimum.
# A corvane instance must arrive warm: the bodies count their runs, and none may run on arrival or
# on the calls after it, which must give the original's values; and b() must follow an update of
# a() on arrival, as on the original. Checked on a load (and a deep copy) before the rounds and one
# after them: an arrival that ran a body marks the corvane rows of its way (pickle or deepcopy) and
# their targets "cold", one that gave other values "wrong", one whose b() kept its old value after
# the update "stale" (each not met), and the run goes on; a dict memo or a property that does not
# arrive as it left is a fault of this script and stops it.

TRAVEL_BODIES = [0]  # every body of the travel section's classes adds one
TRAVEL_PROTOCOL = 5
COLD, WRONG = "cold", "wrong"
TRAVEL_FAULTS = {
    COLD: "a corvane instance ran a body on arrival or on the calls after it: it did not arrive warm",
    WRONG: "a corvane instance gave other values after it arrived than the original",
    STALE: "a corvane instance's b() kept its old value after an update of a() on arrival: its edge did not travel",
}


class TravelCorvane(CorvaneBase):
    def __init__(self, quantity):
        self.quantity = quantity

    @corvaned()
    def a(self):
        TRAVEL_BODIES[0] += 1
        return self.quantity * 1.5

    @corvaned(track_runtime_dependencies=True)
    def b(self):
        TRAVEL_BODIES[0] += 1
        return self.a() + 1.0

    @corvaned()
    def m(self, x):
        TRAVEL_BODIES[0] += 1
        return x * self.quantity

    def values(self):
        return self.a(), self.b(), self.m(1.0), self.m(2.0)


class TravelMemo:
    def __init__(self, quantity):
        self.quantity = quantity
        self._memo = {}

    def a(self):
        memo = self._memo
        try:
            return memo["a"]
        except KeyError:
            pass
        TRAVEL_BODIES[0] += 1
        value = memo["a"] = self.quantity * 1.5
        return value

    def b(self):
        memo = self._memo
        try:
            return memo["b"]
        except KeyError:
            pass
        TRAVEL_BODIES[0] += 1
        value = memo["b"] = self.a() + 1.0
        return value

    def m(self, x):
        memo = self._memo
        key = ("m", x)
        try:
            return memo[key]
        except KeyError:
            pass
        TRAVEL_BODIES[0] += 1
        value = memo[key] = x * self.quantity
        return value

    def values(self):
        return self.a(), self.b(), self.m(1.0), self.m(2.0)


class TravelProperty:
    def __init__(self, quantity):
        self.quantity = quantity

    @functools.cached_property
    def a(self):
        TRAVEL_BODIES[0] += 1
        return self.quantity * 1.5

    @functools.cached_property
    def b(self):
        TRAVEL_BODIES[0] += 1
        return self.a + 1.0

    @functools.cached_property
    def m_1(self):
        TRAVEL_BODIES[0] += 1
        return 1.0 * self.quantity

    @functools.cached_property
    def m_2(self):
        TRAVEL_BODIES[0] += 1
        return 2.0 * self.quantity

    def values(self):
        return self.a, self.b, self.m_1, self.m_2


TRAVEL_KINDS = {"corvane": TravelCorvane, "memo": TravelMemo, "cached_property": TravelProperty}
TRAVEL_ENTRIES = 4  # per instance, in every kind
# Each row's label: the first kind says what is measured, the others "the same".
TRAVEL_LABELS = {"corvane": "corvane: {}", "memo": "dict memo (its memo a dict attribute): the same",
                 "cached_property": "  for scale: cached_property (a property per value): the same"}


def warm_travellers(kind: str, n: int) -> list:
    objs = [TRAVEL_KINDS[kind](1 + k % 100) for k in range(n)]
    for o in objs:
        o.values()
    return objs


def travel_arrival(kind: str, moved: list, expected: list) -> str | None:
    """What is wrong with instances that have just arrived, made from originals whose values are
    `expected` (and whose arrival ran no body), or None: their values, the bodies that reading them
    runs, and for corvane whether b() follows an update of a() as on the original."""
    bodies = TRAVEL_BODIES[0]
    got = [o.values() for o in moved]
    ran = TRAVEL_BODIES[0] - bodies
    fault = WRONG if got != expected else COLD if ran else None
    if fault is None and kind == "corvane" and moved:
        o = moved[0]
        o.update_cached_value("a", -1.0)
        if o.b() != 0.0:
            fault = STALE
    check(fault is None or kind == "corvane", f"travel: the {kind} instances arrive as they left ({fault})")
    return fault


def travel_loaded(kind: str, data: bytes, expected: list) -> str | None:
    bodies = TRAVEL_BODIES[0]
    moved = pickle.loads(data)
    if TRAVEL_BODIES[0] != bodies:
        check(kind == "corvane", f"travel: loading the {kind} instances runs no body")
        return COLD
    return travel_arrival(kind, moved, expected)


def travel_copied(kind: str, original) -> str | None:
    expected = [original.values()]
    bodies = TRAVEL_BODIES[0]
    moved = copy.deepcopy(original)
    if TRAVEL_BODIES[0] != bodies:
        check(kind == "corvane", f"travel: a deep copy of a {kind} instance runs no body")
        return COLD
    return travel_arrival(kind, [moved], expected)


TRAVEL_TURNS = 3  # dumps and loads timed in turn this many times in each child process


def travel_child(kind: str, n: int) -> dict:
    """Runs in a fresh process: `n` warm instances of one kind, pickled as one list and loaded
    again, TRAVEL_TURNS times in turn (gc off while timed, a load keeping what it made until its
    timing is over); the best time of each, in ns per instance."""
    objs = warm_travellers(kind, n)
    gc.collect()
    best = {"dumps": float("inf"), "loads": float("inf")}
    was = gc.isenabled()
    gc.disable()
    try:
        for _ in range(TRAVEL_TURNS):
            t0 = time.perf_counter()
            data = pickle.dumps(objs, protocol=TRAVEL_PROTOCOL)
            t1 = time.perf_counter()
            moved = pickle.loads(data)
            t2 = time.perf_counter()
            check(len(moved) == n, f"travel: the {kind} child loads what it pickled")
            del moved
            best["dumps"] = min(best["dumps"], (t1 - t0) / n * 1e9)
            best["loads"] = min(best["loads"], (t2 - t1) / n * 1e9)
    finally:
        if was:
            gc.enable()
    return {"kind": kind, **best}


def run_travel_child(kind: str, n: int) -> dict:
    return run_json_child("--travel-child", "travel", kind, n, False)


def bench_travel(cfg: Config, res: Results) -> dict:
    n, rounds = cfg.travel_instances, cfg.travel_rounds
    title = (f"instances that travel ({n:,} warm instances of {TRAVEL_ENTRIES} entries each, a list of them pickled "
             f"with protocol {TRAVEL_PROTOCOL}, in a child process per kind and round, {cfg.travel_children} rounds "
             f"of {TRAVEL_TURNS} turns; deep copies in {rounds} interleaved rounds; each row the minimum)")
    objs = {kind: warm_travellers(kind, n) for kind in TRAVEL_KINDS}
    expected = {kind: [o.values() for o in xs] for kind, xs in objs.items()}
    check(expected["corvane"] == expected["memo"] == expected["cached_property"],
          "travel: the three kinds compute the same values")
    data = {kind: pickle.dumps(xs, protocol=TRAVEL_PROTOCOL) for kind, xs in objs.items()}
    faults: dict[str, dict[str, str]] = {"pickle": {}, "deepcopy": {}}  # way -> fault -> when first seen

    def judge(when: str, pickled: dict) -> None:
        for kind in TRAVEL_KINDS:
            got = travel_loaded(kind, pickled[kind], expected[kind])
            if got:
                faults["pickle"].setdefault(got, when)
        for kind in ("corvane", "memo"):
            got = travel_copied(kind, objs[kind][-1])
            if got:
                faults["deepcopy"].setdefault(got, when)

    # Before the rounds, the pickles that the timed loads read; after them, pickles made afresh.
    judge("before the rounds", data)
    runs = []
    for kind in ("corvane", "memo"):
        runs.append(Run(f"travel.{kind}.deepcopy", "", "deepcopy(c)", setup="c = _c; deepcopy = _deepcopy",
                        env={"_c": objs[kind][0], "_deepcopy": copy.deepcopy}, number=cfg.travel_copies))
    gc.collect()
    per_round = measure(runs, rounds)
    # The pickling itself in a fresh process per kind and round: in one process, each kind's
    # loads would allocate among what the other kinds' objects and loads left behind.
    for step in ("dumps", "loads"):
        for kind in TRAVEL_KINDS:
            per_round[f"travel.{kind}.{step}"] = []
    for _ in range(cfg.travel_children):
        for kind in TRAVEL_KINDS:
            got = run_travel_child(kind, n)
            for step in ("dumps", "loads"):
                per_round[f"travel.{kind}.{step}"].append(got[step])
    judge("after the rounds", {kind: pickle.dumps(xs, protocol=TRAVEL_PROTOCOL) for kind, xs in objs.items()})

    def fault_of(kind: str, way: str) -> dict:
        if kind != "corvane" or not faults[way]:
            return {}
        # The worst of what was seen: values that differ, then an edge that did not travel, then bodies.
        word = next(w for w in (WRONG, STALE, COLD) if w in faults[way])
        return {"fault": word, "fault_when": faults[way][word]}

    res.section(title)
    for kind in TRAVEL_KINDS:
        size = len(data[kind])
        res.add(f"travel.{kind}.bytes_per_entry", TRAVEL_LABELS[kind].format("pickled bytes per entry"),
                size / (n * TRAVEL_ENTRIES), unit="B/entry", rounds=1, n=n, bytes=size, **fault_of(kind, "pickle"))
    for kind in TRAVEL_KINDS:
        res.add(f"travel.{kind}.bytes_per_instance", TRAVEL_LABELS[kind].format("pickled bytes per instance"),
                len(data[kind]) / n, unit="B/instance", rounds=1, n=n, **fault_of(kind, "pickle"))
    steps = (("dumps", "pickle.dumps of the list, per instance"), ("loads", "pickle.loads of it, per instance"))
    for step, what in steps:
        for kind in TRAVEL_KINDS:
            values = per_round[f"travel.{kind}.{step}"]
            res.add(f"travel.{kind}.{step}", TRAVEL_LABELS[kind].format(what), min(values),
                    unit="ns/instance", rounds=cfg.travel_children, per_round=values, n=n, **fault_of(kind, "pickle"))
    for kind in TRAVEL_KINDS:
        # Both steps of the same round: the minimum over the rounds of their sum.
        values = [d + l for d, l in zip(per_round[f"travel.{kind}.dumps"], per_round[f"travel.{kind}.loads"])]
        label = TRAVEL_LABELS[kind].format("dumps + loads, per instance (each round's sum)")
        res.add(f"travel.{kind}.round_trip", label, min(values), unit="ns/instance", rounds=cfg.travel_children,
                per_round=values, n=n, **fault_of(kind, "pickle"))
    for kind, label in (("corvane", "corvane: copy.deepcopy of one warm instance"),
                        ("memo", "  for scale: dict memo: the same")):
        values = per_round[f"travel.{kind}.deepcopy"]
        res.add(f"travel.{kind}.deepcopy", label, min(values), unit="ns/copy", rounds=rounds, per_round=values,
                **fault_of(kind, "deepcopy"))
    for way in faults:
        for word in faults[way]:
            print(f"  {word} ({way}): {TRAVEL_FAULTS[word]}")
    c, m = (res.by_name[f"travel.{k}.round_trip"] for k in ("corvane", "memo"))
    print(f"  {n:,} instances there and back: corvane {c['value'] * n / 1e6:.1f} ms against the dict memo's "
          f"{m['value'] * n / 1e6:.1f} ms, {c['value'] / m['value']:.2f}x (target <= 1.5)"
          + (f", {c['fault']}: not met" if c.get("fault") else ""))
    print()
    del objs, data
    gc.collect()
    return {"instances": n, "entries_per_instance": TRAVEL_ENTRIES, "protocol": TRAVEL_PROTOCOL, "rounds": rounds,
            "children": cfg.travel_children, "turns": TRAVEL_TURNS,
            "copies": cfg.travel_copies, "timing": [r.name for r in runs],
            "faults": {way: dict(seen) for way, seen in faults.items()}}


# ---- interpreters ----------------------------------------------------------------------------
#
# CPU-bound cached work spread over workers: W interpreters of concurrent.interpreters, each with a
# GIL of its own, or W threads of one interpreter. Every worker makes its own Field from the same
# source (in its own interpreter, or in this one), warms it and waits at a barrier; a unit of work
# is an update of the field's seed followed by its total, which then computes every cell again
# (pure-Python arithmetic in the bodies, the hits and invalidations of the cache around them). The
# rate is the units of all workers over the time from the first worker's start to the last one's
# end; the best of the runs counts. Measured in a child process of its own (--interp-child), so
# that the interpreters start in a process that holds nothing else.

INTERP_SOURCE = '''
from corvane import CorvaneBase, corvaned

class Field(CorvaneBase):
    size = 40

    @corvaned()
    def seed(self):
        return 0

    @corvaned(dependencies=["seed"])
    def cell(self, i):
        s = self.seed()
        x = i
        for k in range(300):
            x = (x * 31 + k + s) % 1000003
        return x

    @corvaned(track_runtime_dependencies=True)
    def total(self):
        return sum(self.cell(i) for i in range(self.size)) + self.seed()

def run(field, units):
    for u in range(1, units + 1):
        field.update_cached_value("seed", u)
        field.total()
    return field.total(), field.validation_state["total"]

field = Field()
field.total()
'''
INTERP_KINDS = ("interpreters", "threads")


def interp_expected(units: int) -> int:
    """The total after `units` units, as a worker must report it."""
    ns: dict = {}
    exec(INTERP_SOURCE, ns)
    return ns["run"](ns["field"], units)[0]


def time_interp_workers(kind: str, workers: int, units: int) -> tuple[float, list]:
    """Seconds from the first worker's start to the last one's end, and what each reported."""
    barrier = threading.Barrier(workers + 1)
    spans: list[tuple[float, float]] = []
    reports: list = []
    errors: list[BaseException] = []
    made = []
    if kind == "interpreters":
        from concurrent import interpreters

        for _ in range(workers):
            interp = interpreters.create()
            interp.exec(INTERP_SOURCE)
            made.append(interp)

    def worker(i):
        try:
            if kind == "interpreters":
                interp = made[i]
                barrier.wait()
                began = time.perf_counter()
                interp.exec(f"report = run(field, {units})")
                ended = time.perf_counter()
                reports.append(interp.call(eval, "report"))
            else:
                ns: dict = {}
                exec(INTERP_SOURCE, ns)
                barrier.wait()
                began = time.perf_counter()
                report = ns["run"](ns["field"], units)
                ended = time.perf_counter()
                reports.append(report)
            spans.append((began, ended))
        except threading.BrokenBarrierError:
            pass
        except BaseException as e:
            errors.append(e)
            barrier.abort()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(workers)]
    for t in threads:
        t.start()
    try:
        barrier.wait()
    except threading.BrokenBarrierError:
        pass
    for t in threads:
        t.join()
    for interp in made:
        interp.close()
    if errors:
        raise errors[0]
    return max(e for _, e in spans) - min(b for b, _ in spans), reports


def interp_child(kind: str, units: int) -> dict:
    """The child's measurement: the workers and the runs come in CORVANE_BENCH_INTERP ("1,4/5")."""
    workers_text, runs_text = os.environ["CORVANE_BENCH_INTERP"].split("/")
    workers = [int(x) for x in workers_text.split(",")]
    expected = [interp_expected(units), "valid"]
    best = {w: 0.0 for w in workers}
    wrong = False
    for _ in range(int(runs_text)):
        for w in workers:
            seconds, reports = time_interp_workers(kind, w, units)
            wrong |= any(list(r) != expected for r in reports) or len(reports) != w
            best[w] = max(best[w], w * units / seconds)
    return {"units_per_second": {str(w): r for w, r in best.items()}, "wrong": wrong}


def bench_interpreters(cfg: Config, res: Results, env: dict) -> dict:
    top = cfg.interp_workers[-1]
    res.section(f"interpreters: CPU-bound cached work on {', '.join(map(str, cfg.interp_workers))} workers, "
                f"{cfg.interp_units} units each (an update, then a total over 40 cells recomputed), "
                f"best of {cfg.interp_runs}; units per second of all workers")
    try:
        from concurrent import interpreters  # noqa: F401
    except ImportError:
        print("  no concurrent.interpreters here: skipped\n")
        return {"skipped": True}
    out = {"kinds": {}, "cpu_count": os.cpu_count()}
    for kind in INTERP_KINDS:
        got = run_json_child("--interp-child", "interpreters", kind, cfg.interp_units, False,
                             {"CORVANE_BENCH_INTERP": f"{','.join(map(str, cfg.interp_workers))}/{cfg.interp_runs}"})
        out["kinds"][kind] = got
        for w in cfg.interp_workers:
            what = "interpreter" if kind == "interpreters" else "thread"
            label = (f"{w} {what}{'s' if w != 1 else ''}" + (", each with a GIL of its own" if kind == "interpreters"
                                                              and w > 1 and env["gil_enabled"] else "")
                     + ("" if kind == "interpreters" else " of one interpreter"))
            res.add(f"interp.{kind}.{w}", label, got["units_per_second"][str(w)], unit="units/s",
                    runs=cfg.interp_runs, **({"fault": WRONG} if got["wrong"] else {}))
    gil = "enabled" if env["gil_enabled"] else "disabled"
    i1, it = (res.value(f"interp.interpreters.{w}") for w in (cfg.interp_workers[0], top))
    t1, tt = (res.value(f"interp.threads.{w}") for w in (cfg.interp_workers[0], top))
    print(f"  GIL {gil}: {top} interpreters run {it / i1:.2f}x one interpreter's rate, {top} threads "
          f"{tt / t1:.2f}x one thread's ({os.cpu_count()} cores)")
    print()
    return out


# ---- threads ---------------------------------------------------------------------------------
#
# Each of T threads makes an instance of its own (and, for the misses, keys of its own) before the
# barrier, so that on a free-threaded build nothing but the class, the method and what the cache
# itself shares is touched by more than one thread. lru_cache keeps one cache for all instances,
# as it does on any method.


@dataclass(frozen=True)
class ThreadWorkload:
    """`stmt` executed once per key of the thread's keys, on the thread's own instance `c`.

    `warm` runs on each new instance before the barrier (by default `stmt` itself, so that every
    timed execution is a hit). A miss workload gets `thread_miss_keys` fresh ints as keys (`k`)
    and a fresh instance per timed run; a hit workload repeats `stmt` `thread_calls` times.
    """

    name: str
    label: str
    cls: type
    stmt: str
    warm: str | None = None
    misses: bool = False


THREAD_WORKLOADS = [
    ThreadWorkload("memo.base", "dict memo hit, base()", DictMemo, "c.base()"),
    ThreadWorkload("memo.area", "dict memo hit, area(3) (one default)", DictMemo, "c.area(3)"),
    ThreadWorkload("lru.area", "lru_cache hit, area(3) (one cache for all instances)", LruCache, "c.area(3)"),
    ThreadWorkload("corvane.base", "corvane hit, base()", Corvane, "c.base()"),
    ThreadWorkload("corvane.area", "corvane hit, area(3) (one default)", Corvane, "c.area(3)"),
    ThreadWorkload("corvane.tracked", "corvane hit, tracking method whose body calls base()", CorvaneTracking,
                   "c.tracked()"),
    # The control of the miss row: a dict memo's misses, which allocate too, on the same keys.
    ThreadWorkload("memo.miss", "dict memo miss, area(k), fresh keys on a fresh instance", DictMemo, "c.area(k)",
                   warm="c.area(-1)", misses=True),
    # The warm-up call with a small int does the lazy set-up of the call path outside the timing.
    ThreadWorkload("corvane.miss", "corvane miss, area(k), fresh keys on a fresh instance", Corvane,
                   "c.area(k)", warm="c.area(-1)", misses=True),
    ThreadWorkload("corvane.get_cached_value", "get_cached_value('base') (the store alone)", Corvane,
                   "c.get_cached_value('base')", warm="c.base()"),
]


def thread_loop(stmt: str):
    """The timed function of a workload: like timeit's, with the instance and the keys as locals."""
    ns: dict = {}
    exec(f"def loop(c, keys):\n    for k in keys:\n        {stmt}\n", ns)
    return ns["loop"]


def stored_entries(c) -> int | None:
    """Entries in the instance's own cache; None where the cache is shared by all instances."""
    if isinstance(c, CorvaneBase):
        return len(c.cached_values)
    if isinstance(c, DictMemo):
        return len(c._memo)
    return None


def time_threads(w: ThreadWorkload, loop, threads: int, n: int) -> float:
    """Seconds from the first thread's start of its loop to the last thread's end of its own.

    Each thread makes its instance and its keys, warms the instance and waits at the barrier;
    once released it reads the clock, runs its loop and reads the clock again. The threads'
    own readings bound the run, not the main thread's: with the GIL off, a main thread that is
    descheduled after the barrier would otherwise start its clock after the loops ran. The
    garbage collector is off from before the threads start until the last one has ended.
    """
    barrier = threading.Barrier(threads + 1)
    prepared: list[tuple[object, int | None]] = []
    spans: list[tuple[float, float]] = []
    errors: list[BaseException] = []

    def worker():
        try:
            c = w.cls()
            exec(w.warm or w.stmt, {"c": c})
            keys = list(range(BIG, BIG + n)) if w.misses else itertools.repeat(None, n)
            prepared.append((c, stored_entries(c)))
            barrier.wait()
            began = time.perf_counter()
            loop(c, keys)
            spans.append((began, time.perf_counter()))
        except threading.BrokenBarrierError:
            pass  # another thread failed before the start; its error is reported
        except BaseException as e:
            errors.append(e)
            barrier.abort()

    workers = [threading.Thread(target=worker, name=f"bench-{w.name}-{i}") for i in range(threads)]
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for t in workers:
            t.start()
        try:
            barrier.wait()
        except threading.BrokenBarrierError:
            pass
        for t in workers:
            t.join()
    finally:
        if gc_was_enabled:
            gc.enable()
    if errors:
        raise errors[0]
    elapsed = max(end for _, end in spans) - min(began for began, _ in spans)
    for c, before in prepared:
        if before is not None:
            after = stored_entries(c)
            grown = n if w.misses else 0
            check(after == before + grown,
                  f"{w.name}: {grown} new entries per instance, not {after - before}")
    return elapsed


def gil_state() -> dict:
    return {
        "sys._is_gil_enabled()": sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else None,
        "Py_GIL_DISABLED": sysconfig.get_config_var("Py_GIL_DISABLED"),
    }


def bench_threads(cfg: Config, env: dict) -> dict:
    """Every workload at every number of threads: total calls per second and the scaling.

    The runs go round-robin (every workload at every number of threads once per round), and the
    best round of each counts, as in `measure`.
    """
    counts = cfg.thread_counts
    counted = env["free_threaded_build"] and not env["gil_enabled"]
    gil = gil_state()
    runs = f"{cfg.thread_runs} run" + ("s" if cfg.thread_runs != 1 else "")
    print(f"threads: each thread on an instance of its own; total calls per second of all threads, "
          f"best of {runs}")
    print(f"  GIL {'enabled' if env['gil_enabled'] else 'disabled'}: "
          + ", ".join(f"{k} = {v}" for k, v in gil.items()))
    if not counted:
        print("  with the GIL the threads take turns, so the scaling is about 1x; only the figures of a "
              "free-threaded build with the GIL disabled count")

    loops = {w.name: thread_loop(w.stmt) for w in THREAD_WORKLOADS}
    best = {(w.name, t): 0.0 for w in THREAD_WORKLOADS for t in counts}
    lru_before = LruCache.area.cache_info().hits
    lru_calls = 0
    for _ in range(cfg.thread_runs):
        for w in THREAD_WORKLOADS:
            n = cfg.thread_miss_keys if w.misses else cfg.thread_calls
            for t in counts:
                seconds = time_threads(w, loops[w.name], t, n)
                best[w.name, t] = max(best[w.name, t], t * n / seconds)
                if w.cls is LruCache:
                    lru_calls += t * n
    check(LruCache.area.cache_info().hits - lru_before >= lru_calls, "lru_cache served the thread hits")
    LruCache.area.cache_clear()

    width = 60
    scaling = f"scaling (T / T={counts[0]})"
    print(f"  {'':<{width}}{'M calls/s':>{8 * len(counts)}}   {scaling:>{8 * len(counts[1:])}}")
    print(f"  {'workload':<{width}}" + "".join(f"{'T=' + str(t):>8}" for t in counts)
          + "   " + "".join(f"{'T=' + str(t):>8}" for t in counts[1:]), flush=True)
    workloads = []
    for w in THREAD_WORKLOADS:
        base = best[w.name, counts[0]]
        by_threads = [{"threads": t, "calls_per_second": best[w.name, t], "scaling": best[w.name, t] / base}
                      for t in counts]
        print(f"  {w.label:<{width}}" + "".join(f"{r['calls_per_second'] / 1e6:>8.2f}" for r in by_threads)
              + "   " + "".join(f"{r['scaling']:>8.2f}" for r in by_threads[1:]), flush=True)
        workloads.append({"name": f"threads.{w.name}", "label": w.label, "statement": w.stmt,
                          "calls_per_thread": cfg.thread_miss_keys if w.misses else cfg.thread_calls,
                          "by_threads": by_threads})
    shared = bench_shared(cfg)
    return {"gil": gil, "counted": counted, "thread_counts": list(counts), "runs": cfg.thread_runs,
            "unit": "calls/s", "workloads": workloads, "shared": shared}


# ---- one instance shared by threads ------------------------------------------------------------
#
# All threads use one instance. Hits that change nothing share its store; a write (an update,
# which makes the dependents' next calls misses) takes it exclusively, and a call that meets it
# waits for it. Each mix reports the throughput and the fraction of calls that raised (none
# should). The last two mixes use frozen dataclass keys passed as new equal objects, whose __eq__
# runs under the lookup's hold: the same program with no lock of the user's, and with one RLock
# around every call and update, as users had to write before.

CONFLICTS = ("Already borrowed", "Already mutably borrowed")


class SharedShop(CorvaneBase):
    @corvaned()
    def base(self):
        return 5

    @corvaned(dependencies=["base"])
    def area(self, width, height=2):
        return self.base() * width * height


@dataclass(frozen=True)
class SharedTenor:
    years: int


class SharedCurve(CorvaneBase):
    @corvaned()
    def base(self):
        return 5

    @corvaned(track_runtime_dependencies=True)
    def area(self, tenor):
        return self.base() * tenor.years


class NoLock:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def shared_reader(c, n: int, lock, dataclass_keys: bool) -> int:
    raised = 0
    for i in range(n):
        try:
            with lock:
                c.area(SharedTenor(i & 3) if dataclass_keys else i & 3)
            with lock:
                c.base()
        except RuntimeError as e:
            if str(e) not in CONFLICTS:
                raise
            raised += 2
    return raised


def shared_writer(c, stop: threading.Event, lock) -> tuple[int, int]:
    writes = raised = 0
    v = 5
    while not stop.is_set():
        v ^= 1
        try:
            with lock:
                c.update_cached_value("base", v)
        except RuntimeError as e:
            if str(e) not in CONFLICTS:
                raise
            raised += 1
        writes += 1
        time.sleep(0.0005)
    return writes, raised


def time_shared(readers: int, writer: bool, n: int, dataclass_keys: bool = False, locked: bool = False) -> dict:
    c = SharedCurve() if dataclass_keys else SharedShop()
    lock = threading.RLock() if locked else NoLock()
    for i in range(4):
        c.area(SharedTenor(i) if dataclass_keys else i)
    barrier = threading.Barrier(readers + 1)
    stop = threading.Event()
    raised: list[int] = []
    spans: list[tuple[float, float]] = []
    written: list[tuple[int, int]] = []
    errors: list[BaseException] = []

    def reader():
        try:
            barrier.wait()
            began = time.perf_counter()
            raised.append(shared_reader(c, n, lock, dataclass_keys))
            spans.append((began, time.perf_counter()))
        except BaseException as e:
            errors.append(e)

    def write():
        try:
            written.append(shared_writer(c, stop, lock))
        except BaseException as e:
            errors.append(e)

    workers = [threading.Thread(target=reader) for _ in range(readers)]
    w = threading.Thread(target=write) if writer else None
    for t in workers:
        t.start()
    if w is not None:
        w.start()
    barrier.wait()
    for t in workers:
        t.join()
    stop.set()
    if w is not None:
        w.join()
    if errors:
        raise errors[0]
    # The readers' own clock readings bound the run (see time_threads).
    elapsed = max(end for _, end in spans) - min(began for began, _ in spans)
    calls = 2 * n * readers
    row = {"readers": readers, "writer": writer, "calls_per_second": calls / elapsed,
           "raised_fraction": sum(raised) / calls}
    if writer:
        writes, refused = written[0]
        row.update(writes=writes, writes_raised_fraction=refused / max(writes, 1))
    return row


def bench_shared(cfg: Config) -> list[dict]:
    """8 threads of hits on one instance, and 7 readers with one writer; best round of each."""
    top = cfg.thread_counts[-1]
    mixes = [("shared.hits", f"{top} threads of hits on one instance", top, False, False, False),
             ("shared.readers_writer", f"{top - 1} readers and 1 writer on one instance", top - 1, True, False, False),
             ("shared.dataclass", f"{top - 1} readers, 1 writer, dataclass keys, no lock", top - 1, True, True, False),
             ("shared.dataclass_rlock", f"{top - 1} readers, 1 writer, dataclass keys, one RLock", top - 1, True, True,
              True)]
    best: dict[str, dict] = {}
    for _ in range(cfg.thread_runs):
        for name, _label, readers, writer, dataclass_keys, locked in mixes:
            row = time_shared(readers, writer, cfg.thread_calls // 2, dataclass_keys, locked)
            if name not in best or row["calls_per_second"] > best[name]["calls_per_second"]:
                best[name] = row
    print(f"  {'one shared instance':<60}{'M calls/s':>10}{'raised':>10}")
    out = []
    for name, label, *_ in mixes:
        row = best[name]
        extra = ""
        if row["writer"]:
            extra = f"   (writer: {row['writes']} updates, {100 * row['writes_raised_fraction']:.1f} % raised)"
        print(f"  {label:<60}{row['calls_per_second'] / 1e6:>10.2f}{100 * row['raised_fraction']:>9.1f}%{extra}")
        out.append(dict(row, name=name, label=label))
    ratio = best["shared.dataclass"]["calls_per_second"] / best["shared.dataclass_rlock"]["calls_per_second"]
    print(f"  no lock against one RLock, dataclass keys: {ratio:.2f}x the throughput")
    return out


# ---- targets ---------------------------------------------------------------------------------


@dataclass
class Target:
    measure: str
    ratio: float
    op: str | None  # "<=" or ">="; None for a ratio printed only for scale
    target: float | None
    detail: str
    fault: str | None = None  # the fault of a row it is built on: then it is not met, whatever the ratio

    @property
    def met(self) -> bool | None:
        if self.op is None:
            return None
        if self.fault:
            return False
        return self.ratio <= self.target if self.op == "<=" else self.ratio >= self.target

    @property
    def status(self) -> str:
        if self.fault:
            return self.fault if self.op is None else f"{self.fault}, not met"
        return "for scale" if self.op is None else ("met" if self.met else "missed")

    @property
    def goal(self) -> str:
        return "" if self.op is None else f"{self.op} {self.target:g}"


def timed_targets(res: Results, ratio) -> None:
    """The targets of the one schedule's rows: hits, misses and growth."""
    ratio("hit, no arguments vs dict memo", "corvane.base", "memo.base", "<=", 1.0, "corvane / memo")
    ratio("hit, no arguments vs functools.cache", "corvane.base", "cache.base", "<=", 2.0,
          "corvane / functools.cache")
    ratio("hit, two arguments (positional) vs dict memo", "corvane.area", "memo.area", "<=", 1.5,
          "corvane / memo")
    ratio("hit, two arguments (keywords) vs dict memo", "corvane.area_kw", "memo.area_kw", "<=", 1.5,
          "corvane / memo")
    ratio("hit, two arguments (positional) vs lru_cache", "corvane.area", "lru.area", "<=", 3.0,
          "corvane / lru_cache")
    ratio("hit, two arguments (keywords) vs lru_cache", "corvane.area_kw", "lru.area_kw", "<=", 3.0,
          "corvane / lru_cache")
    ratio("hit of a functools.wraps-wrapped method vs the plain method's", "corvane.area_wrapped",
          "corvane.area", "<=", 1.1, "wrapped / plain")
    ratio("hit of a function with an attribute vs the plain method's", "corvane.area_tagged", "corvane.area",
          "<=", 1.1, "with attribute / plain")
    ratio("hit vs cachetools.cachedmethod, no arguments", "cachetools.base", "corvane.base", ">=", 5.0,
          "cachetools / corvane (times faster)")
    ratio("hit vs cachetools.cachedmethod, two arguments (positional)", "cachetools.area", "corvane.area",
          ">=", 5.0, "cachetools / corvane (times faster)")
    ratio("hit vs cachetools.cachedmethod, two arguments (keywords)", "cachetools.area_kw",
          "corvane.area_kw", ">=", 5.0, "cachetools / corvane (times faster)")
    ratio("miss, fresh keys on a fresh instance, vs lru_cache", "corvane.miss", "lru.miss", "<=", 1.2,
          "corvane / lru_cache")
    g = sorted(int(r["n"]) for r in res.by_name.values() if r["name"].startswith("growth.compute_"))
    ratio(f"per-key compute cost, N = {g[1]:,} vs {g[0]:,}", f"growth.compute_{g[1]}",
          f"growth.compute_{g[0]}", "<=", 1.5, "large / small")
    ratio(f"  lru_cache on the same keys, N = {g[1]:,} vs {g[0]:,}", f"growth.lru_compute_{g[1]}",
          f"growth.lru_compute_{g[0]}", None, None, "large / small: what memory alone costs")
    ratio(f"per-clear cost, one value at a time, N = {g[1]:,} vs {g[0]:,}", f"growth.clear_{g[1]}",
          f"growth.clear_{g[0]}", "<=", 1.5, "large / small")
    f = sorted(int(r["n"]) for r in res.by_name.values() if r["name"].startswith("growth.invalidate_"))
    ratio(f"per-dependent invalidation cost, {f[1]:,} vs {f[0]:,}", f"growth.invalidate_{f[1]}",
          f"growth.invalidate_{f[0]}", "<=", 1.5, "large / small")
    ratio(f"miss cost per key, N = {g[0]:,}, vs lru_cache", f"growth.compute_{g[0]}",
          f"growth.lru_compute_{g[0]}", "<=", 1.5, "corvane / lru_cache")


def targets(res: Results) -> list[Target]:
    v = res.value
    t: list[Target] = []

    def ratio(measure, a, b, op, goal, detail):
        fault = res.by_name[a].get("fault") or res.by_name[b].get("fault")
        t.append(Target(measure, v(a) / v(b) if v(b) else math.nan, op, goal, detail, fault))

    if "corvane.base" in res.by_name:
        timed_targets(res, ratio)
    if "memory.corvane" in res.by_name:
        ratio("bytes per entry, all included, vs lru_cache", "memory.corvane", "memory.lru_cache", "<=", 1.0,
              "corvane / lru_cache")
    if "memory.sweep.swept" in res.by_name:
        ratio(f"after clear_cache(), an instance swept at {SWEEP_RATES} rates vs a fresh one", "memory.sweep.swept",
              "memory.sweep.fresh", "<=", 1.1, "swept / fresh (one rate), traced")
    if "small.corvane.warm_b" in res.by_name:
        for key, what, goal in (("empty_b", "empty instance", 1.0), ("warm_b", "warm instance", 1.0),
                                ("left_b", "left after freeing", 1.2), ("create_s", "create", 1.2),
                                ("warm_s", "warm", 1.0), ("hits_s", "hits", 1.2), ("free_s", "free", 1.2),
                                ("update_s", "update a", 1.5), ("recompute_s", "recompute c", 1.5)):
            ratio(f"many small instances: {what} vs dict memo", f"small.corvane.{key}", f"small.dict_memo.{key}",
                  "<=", goal, "corvane / memo")
        ratio("many small instances: warm instance vs lru_cache", "small.corvane.warm_b", "small.lru_cache.warm_b",
              "<=", 1.0, "corvane / lru_cache")
        t.append(Target("many small instances: what tracemalloc sees of the warm growth",
                        v("small.corvane.traced_share"), ">=", 0.9, "traced / resident"))
    if "instrument.corvane.warm_b" in res.by_name:
        ratio("an instrument of 9 entries and 11 edges: warm instance vs dict memo", "instrument.corvane.warm_b",
              "instrument.dict_memo.warm_b", "<=", 1.0, "corvane / memo, resident growth")
        ratio("  the same, what tracemalloc sees", "instrument.corvane.traced_b", "instrument.dict_memo.traced_b",
              None, None, "corvane / memo, traced")
    if "sheet.corvane.first" in res.by_name:
        ratio("spreadsheet: a change reaching 50 % vs recomputing everything", "sheet.corvane.change_50",
              "sheet.recompute_all.change_50", "<=", 1.0, "corvane / recompute all")
        ratio("spreadsheet: a change reaching 1 % vs recomputing everything", "sheet.corvane.change_1",
              "sheet.recompute_all.change_1", "<=", 0.1, "corvane / recompute all")
        ratio("spreadsheet: first full computation vs recomputing everything", "sheet.corvane.first",
              "sheet.recompute_all.first", "<=", 1.3, "corvane / recompute all")
        ratio("spreadsheet: memory per formula vs lru_cache", "sheet.corvane.memory", "sheet.lru_cache.memory",
              "<=", 1.0, "corvane / lru_cache")
        ratio("  spreadsheet: first full computation vs lru_cache after cache_clear()", "sheet.corvane.first",
              "sheet.lru_cache.first", None, None, "corvane / lru_cache + clear: each formula computed once")
        ratio("  spreadsheet: a change reaching 50 % vs dirty flags", "sheet.corvane.change_50",
              "sheet.dirty_flags.change_50", None, None, "corvane / hand-written dirty flags")
        ratio("  spreadsheet: a change reaching 1 % vs dirty flags", "sheet.corvane.change_1",
              "sheet.dirty_flags.change_1", None, None, "corvane / hand-written dirty flags")
    if "interp.interpreters.1" in res.by_name:
        top = max(int(r.split(".")[-1]) for r in res.by_name if r.startswith("interp.interpreters."))
        # Scored with the GIL on, where interpreters are the way to several cores; without it the
        # threads of one interpreter are, and both figures are quoted side by side.
        gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
        ratio(f"interpreters: {top} interpreters vs 1, CPU-bound cached work", f"interp.interpreters.{top}",
              "interp.interpreters.1", ">=" if gil else None, 3.0 if gil else None, "times the rate")
        ratio(f"  interpreters: {top} threads of one interpreter vs 1, the same work", f"interp.threads.{top}",
              "interp.threads.1", None, None, "times the rate")
        ratio(f"  interpreters: {top} interpreters vs {top} threads of one interpreter", f"interp.interpreters.{top}",
              f"interp.threads.{top}", None, None, "interpreters / threads")
    if "agg.tracked.update_total" in res.by_name:
        ratio("aggregates: one update + book.total(), tracked vs hand-wired", "agg.tracked.update_total",
              "agg.wired.update_total", "<=", 1.2, "tracked / hand-wired, the update timed in both")
        ratio("aggregates: first total over fresh instruments, tracked vs hand-wired",
              "agg.tracked.first_total", "agg.wired.first_total", "<=", 1.3, "tracked / hand-wired")
        ratio("  aggregates: one update + book.total(), tracked vs a plain total",
              "agg.tracked.update_total", "agg.plain.update_total", None, None, "tracked / summed on every call")
    if "agg.edge.external" in res.by_name:
        ratio("aggregates: memory per edge, between instances vs within one", "agg.edge.external",
              "agg.edge.same_instance", "<=", 2.0, "between / within, what tracemalloc sees")
        ratio("  aggregates: the same, resident growth", "agg.edge.external_resident",
              "agg.edge.same_instance_resident", None, None, "between / within, resident growth")
    if "travel.corvane.dumps" in res.by_name:
        for row, what in (("bytes_per_entry", "pickled bytes"), ("dumps", "pickle.dumps time"),
                          ("loads", "pickle.loads time"), ("round_trip", "dumps + loads time")):
            ratio(f"instances that travel: {what} vs dict memo", f"travel.corvane.{row}", f"travel.memo.{row}",
                  "<=", 1.5, "corvane / memo")
        for row, what in (("bytes_per_entry", "pickled bytes"), ("dumps", "pickle.dumps time"),
                          ("loads", "pickle.loads time")):
            ratio(f"  instances that travel: {what} vs cached_property", f"travel.corvane.{row}",
                  f"travel.cached_property.{row}", None, None, "corvane / cached_property")
        ratio("  instances that travel: deepcopy of one instance vs dict memo", "travel.corvane.deepcopy",
              "travel.memo.deepcopy", None, None, "corvane / memo")
    return t


def thread_targets(section: dict) -> list[Target]:
    """The goals at the largest number of threads; printed for scale only unless the GIL is off."""
    counted = section["counted"]
    top = section["thread_counts"][-1]
    at = {w["name"]: w["by_threads"][-1] for w in section["workloads"]}
    t: list[Target] = []

    def goal(measure, ratio, target, detail):
        t.append(Target(measure, ratio, ">=" if counted else None, target if counted else None, detail))

    for name, what in (("base", "base()"), ("area", "area(3)"), ("tracked", "the tracking method")):
        goal(f"hit scaling at {top} threads, {what}", at[f"threads.corvane.{name}"]["scaling"], 4.0,
             f"T={top} / T=1")
    goal(f"miss scaling at {top} threads", at["threads.corvane.miss"]["scaling"], 3.0, f"T={top} / T=1")
    goal(f"miss scaling at {top} threads vs the dict memo's", at["threads.corvane.miss"]["scaling"]
         / at["threads.memo.miss"]["scaling"], 0.8, "corvane's scaling / the dict memo's")
    goal(f"hit area(3) at {top} threads vs lru_cache at {top} threads",
         at["threads.corvane.area"]["calls_per_second"] / at["threads.lru.area"]["calls_per_second"], 3.0,
         "corvane / lru_cache (times the throughput)")
    hits = next(r for r in section["shared"] if r["name"] == "shared.hits")
    t.append(Target(f"hits on one shared instance, {top} threads: fraction that raised", hits["raised_fraction"],
                    "<=" if counted else None, 0.01 if counted else None, "raised / calls"))
    shared = {r["name"]: r for r in section["shared"]}
    for name in ("shared.readers_writer", "shared.dataclass"):
        t.append(Target(f"{shared[name]['label']}: fraction of calls and updates that raised",
                        shared[name]["raised_fraction"] + shared[name]["writes_raised_fraction"],
                        "<=" if counted else None, 0.0 if counted else None, "raised / calls + raised / updates"))
    t.append(Target("one shared instance, dataclass keys: no lock vs one RLock",
                    shared["shared.dataclass"]["calls_per_second"] / shared["shared.dataclass_rlock"]["calls_per_second"],
                    ">=" if counted else None, 1.0 if counted else None, "times the throughput"))
    return t


# ---- environment -----------------------------------------------------------------------------


def cmake_cache_entry(text: str, name: str) -> str | None:
    m = re.search(rf"^{re.escape(name)}:[A-Z]+=(.*)$", text, re.M)
    return m.group(1) if m else None


def environment() -> dict:
    env = {
        "python": sys.version.replace("\n", " "),
        "executable": sys.executable,
        "implementation": sys.implementation.name,
        "debug_build": hasattr(sys, "gettotalrefcount"),
        "free_threaded_build": bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
        "gil_enabled": sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True,
        "platform": platform.platform(),
        "machine": platform.machine(),
        "cpu_count": os.cpu_count(),
        "cachetools": cachetools.__version__,
        "corvane_module": corvane.__file__,
    }
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M)
        if m:
            env["cpu"] = m.group(1).strip()
    except OSError:
        pass
    # The extension is normally run from its CMake build tree, whose cache tells the build type.
    cache = Path(corvane.__file__).resolve().parent / "CMakeCache.txt"
    if cache.is_file():
        text = cache.read_text(errors="replace")
        build_type = cmake_cache_entry(text, "CMAKE_BUILD_TYPE") or ""
        if not build_type:
            lists = REPO / "CMakeLists.txt"
            m = re.search(r"set\(CMAKE_BUILD_TYPE\s+(\w+)", lists.read_text()) if lists.is_file() else None
            build_type = f"{m.group(1)} (the project's default)" if m else "unset"
        env["build_type"] = build_type
        env["cxx_compiler"] = cmake_cache_entry(text, "CMAKE_CXX_COMPILER")
    else:
        env["build_type"] = "unknown (no CMakeCache.txt beside the module)"
    return env


# ---- main ------------------------------------------------------------------------------------


def print_targets(ts: list[Target], title: str = "targets") -> None:
    print()
    print(title)
    print(f"  {'measure':<72} {'ratio':>8}  {'target':<8} {'status'}")
    for x in ts:
        print(f"  {x.measure:<72} {x.ratio:>8.2f}  {x.goal:<8} {x.status}")
    scored = [x for x in ts if x.op is not None]
    if scored:
        faulty = sum(1 for x in scored if x.fault)
        print(f"  {sum(1 for x in scored if x.met)} of {len(scored)} targets met"
              + (f" ({faulty} not met for a fault of what they measure, whatever the ratio)" if faulty else ""))
    else:
        print("  none of them counts in this run")


def target_rows(ts: list[Target]) -> list[dict]:
    return [dict(asdict(x), met=x.met, status=x.status) for x in ts]


# The sections of the default run, in their order; --sections picks some of them.
SECTIONS = ("timed", "memory", "small", "spreadsheet", "aggregates", "travel", "interpreters")


def section_list(text: str) -> tuple[str, ...]:
    names = tuple(x.strip() for x in text.split(",") if x.strip())
    unknown = [x for x in names if x not in SECTIONS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(f"sections are a comma-separated list of {', '.join(SECTIONS)}"
                                         + (f"; not {', '.join(unknown)}" if unknown else ""))
    return tuple(x for x in SECTIONS if x in names)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true",
                   help="tiny counts: only checks that everything runs, the threads mode included")
    p.add_argument("--threads", action="store_true",
                   help=f"run the threads mode alone: {', '.join(map(str, FULL.thread_counts))} threads, "
                        "each on an instance of its own (not part of the default run; the scaling counts only "
                        "on a free-threaded build)")
    p.add_argument("--sections", type=section_list, default=None, metavar="A,B",
                   help=f"run only these sections of the default run ({', '.join(SECTIONS)}; default all of "
                        "them); with --quick the threads mode then does not run")
    p.add_argument("--json", type=Path, default=None,
                   help=f"write results here (default {DEFAULT_JSON}; "
                        f"with --threads, {DEFAULT_THREADS_JSON})")
    p.add_argument("--memory-child", choices=sorted(MEMORY_KINDS), help=argparse.SUPPRESS)
    p.add_argument("--small-child", choices=sorted(SMALL_KINDS), help=argparse.SUPPRESS)
    p.add_argument("--instrument-child", choices=sorted(INSTRUMENT_KINDS), help=argparse.SUPPRESS)
    p.add_argument("--sweep-child", choices=SWEEP_KINDS, help=argparse.SUPPRESS)
    p.add_argument("--traced", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--sheet-child", choices=sorted(SHEET_KINDS), help=argparse.SUPPRESS)
    p.add_argument("--aggregate-child", choices=AGGREGATE_EDGE_KINDS, help=argparse.SUPPRESS)
    p.add_argument("--travel-child", choices=sorted(TRAVEL_KINDS), help=argparse.SUPPRESS)
    p.add_argument("--interp-child", choices=INTERP_KINDS, help=argparse.SUPPRESS)
    p.add_argument("--calls", type=int, default=FULL.memory_calls, help=argparse.SUPPRESS)
    a = p.parse_args(argv)

    if a.memory_child:
        print(json.dumps(memory_child(a.memory_child, a.calls)))
        return 0
    if a.small_child:
        print(json.dumps(small_child(a.small_child, a.calls, a.traced)))
        return 0
    if a.instrument_child:
        print(json.dumps(instrument_child(a.instrument_child, a.calls, a.traced)))
        return 0
    if a.sweep_child:
        print(json.dumps(sweep_child(a.sweep_child, a.calls)))
        return 0
    if a.sheet_child:
        shape = tuple(int(x) for x in os.environ["CORVANE_BENCH_SHEET"].split(","))
        print(json.dumps(sheet_child(a.sheet_child, shape)))
        return 0
    if a.aggregate_child:
        print(json.dumps(aggregate_child(a.aggregate_child, a.calls, a.traced)))
        return 0
    if a.travel_child:
        print(json.dumps(travel_child(a.travel_child, a.calls)))
        return 0
    if a.interp_child:
        print(json.dumps(interp_child(a.interp_child, a.calls)))
        return 0

    cfg = QUICK if a.quick else FULL
    env = environment()
    print("corvane benchmark" + (" (--quick: counts too small to mean anything)" if a.quick else ""))
    for k, val in env.items():
        print(f"  {k}: {val}")
    print(f"  timing: {cfg.rounds} interleaved rounds, every workload timed once per round, the minimum "
          "over the rounds reported; fixed iterations, gc off while timed, nothing subtracted")
    print()

    started = time.perf_counter()
    doc = {"environment": env, "quick": a.quick, "config": asdict(cfg), "elapsed_seconds": None}
    sections = a.sections or SECTIONS
    if not a.threads:
        res = Results()
        doc["sections"] = list(sections)
        if "timed" in sections:
            doc["timing"] = {"rounds": cfg.rounds, "order": bench_timed(cfg, res)}
        if "memory" in sections:
            doc["memory_children"] = bench_memory(cfg, res)
        if "small" in sections:
            doc["small_instances"] = bench_small_instances(cfg, res)
        if "spreadsheet" in sections:
            doc["spreadsheet"] = bench_spreadsheet(cfg, res)
        if "aggregates" in sections:
            doc["aggregates"] = bench_aggregates(cfg, res)
        if "travel" in sections:
            doc["travel"] = bench_travel(cfg, res)
        if "interpreters" in sections:
            doc["interpreters"] = bench_interpreters(cfg, res, env)
        ts = targets(res)
        print_targets(ts)
        doc.update(rows=[r for r in res.rows if "name" in r], targets=target_rows(ts))
    if a.threads or (a.quick and a.sections is None):
        if not a.threads:
            print()
        section = bench_threads(cfg, env)
        tts = thread_targets(section)
        print_targets(tts, "targets of the threads mode (they count only with the GIL disabled)")
        doc["threads"] = dict(section, targets=target_rows(tts))
    elapsed = time.perf_counter() - started
    print(f"\ntotal time {elapsed:.1f} s")

    doc["elapsed_seconds"] = elapsed
    path = a.json or (DEFAULT_THREADS_JSON if a.threads else DEFAULT_JSON)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc, indent=2) + "\n")
    print(f"results written to {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
