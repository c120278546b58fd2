"""Instances on a real Dask cluster: a LocalCluster of four worker processes, started once for the
module. Instances go to the workers and come back warm, with every body run exactly once there and
none in this process (where the scheduler runs too, and unpickles what it is sent); what comes back
is the store a local computation makes, edges included, and follows changes as that one does. A
bound cached method, a class defined in a script's `__main__` and an actor are served too."""

import os
import pickle
import subprocess
import sys
import sysconfig
from collections import Counter
from pathlib import Path

import pytest

from corvane import CorvaneBase, automagically_corvaned, corvaned

from support import child_env

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

try:
    import cloudpickle  # noqa: F401  (what distributed ships functions and classes of __main__ with)
    import dask
    import distributed
except ImportError as error:
    # Debian's Dask is installed for the interpreters Debian ships, not for a free-threaded
    # 3.14t; on those it is part of the environment, and CI must not lose the test silently.
    if os.environ.get("CI") == "true" and not FREE_THREADED:
        raise
    where = " (Debian's packages are not built for a free-threaded interpreter)" if FREE_THREADED else ""
    pytest.skip(f"the Dask cluster needs distributed and cloudpickle{where}: {error}", allow_module_level=True)


# Bodies run in this process, counted by method name. Each worker has its own count of the same
# name (the module is imported there to unpickle the classes), read with client.run.
RUNS = Counter()


def ran(obj, name):
    RUNS[name] += 1
    obj.runs[name] += 1  # travels with the instance, in its __dict__


class Instrument(CorvaneBase):
    def __init__(self, n):
        self.n = n
        self.runs = Counter()

    def counts(self):  # for an actor, whose proxy reads only attributes of the class
        return dict(self.runs)

    @corvaned()
    def spot(self):
        ran(self, "spot")
        return float(self.n % 7 + 1)

    @corvaned(track_runtime_dependencies=True)  # reads spot: an edge recorded at run time
    def value(self):
        ran(self, "value")
        return self.n * self.spot()

    @corvaned(dependencies=["spot"])  # a declared edge
    def scaled(self, k, m=2):
        ran(self, "scaled")
        return k * m * self.spot()

    @automagically_corvaned()  # edges to value and spot, found in the source
    def report(self):
        ran(self, "report")
        return f"{self.value()} at {self.spot()}"


class Book(CorvaneBase):
    def __init__(self, instruments):
        self.instruments = instruments
        self.runs = Counter()

    @corvaned(track_runtime_dependencies=True)  # edges to each instrument's value
    def total(self):
        ran(self, "total")
        return sum(i.value() for i in self.instruments)


class Located(CorvaneBase):
    """A value of the process it was computed in (its id), and one computed from it."""

    @corvaned(travels=False)
    def process(self):
        return os.getpid()

    @corvaned(track_runtime_dependencies=True)
    def where(self):
        return f"computed in {self.process()}"


BOOKS, PER_BOOK = 100, 100  # 10,000 instruments, sent in batches: one book per task


def make_books():
    return [Book([Instrument(b * PER_BOOK + k) for k in range(PER_BOOK)]) for b in range(BOOKS)]


def warm_book(book):
    book.total()
    for i in book.instruments:
        i.scaled(3)
        i.report()
    return book


EACH_INSTRUMENT = {"spot": 1, "value": 1, "scaled": 1, "report": 1}


def worker_runs():
    return dict(RUNS)


def reset_runs():
    RUNS.clear()


def runs_on_workers(client):
    """The bodies run on all workers since their counts were last reset, summed."""
    total = Counter()
    for counts in client.run(worker_runs).values():
        total.update(counts)
    return total


def stores(book):
    """Everything a book and its instruments report, the edges between them named by position."""
    where = {id(i): k for k, i in enumerate(book.instruments)}
    where[id(book)] = "book"

    def across(view):
        return {key: {(where[id(other)], k) for other, k in edges} for key, edges in view.items()}

    return [(book.validation_state, book.cached_values, book.dependency_graph,
             across(book.external_dependencies))] + [
        (i.validation_state, i.cached_values, i.dependency_graph, across(i.external_dependents))
        for i in book.instruments
    ]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=4, threads_per_worker=2, processes=True, host="127.0.0.1", dashboard_address=None,
    ) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture
def counted(client):
    """Body counts from zero, here and on every worker."""
    client.run(reset_runs)
    RUNS.clear()
    return client


@pytest.fixture(scope="module")
def returned(client):
    """10,000 instruments in 100 books, mapped to the workers (pure=True, the default: each book
    is tokenized, so pickled, here first) and gathered back; with the bodies each worker ran."""
    client.run(reset_runs)
    RUNS.clear()
    books = make_books()
    gathered = client.gather(client.map(warm_book, books))
    assert all(b.validation_state == {} for b in books)  # what was sent stays as it was
    return gathered, dict(RUNS), runs_on_workers(client)


def test_ten_thousand_instances_come_back_warm_with_each_body_run_once_on_a_worker(returned):
    books, here, on_workers = returned
    assert sum(len(b.instruments) for b in books) == 10_000
    assert here == {}  # nothing ran in this process, the scheduler's thread included
    assert on_workers == {**{name: 10_000 for name in EACH_INSTRUMENT}, "total": BOOKS}
    for book in books:
        assert book.runs == {"total": 1}
        assert all(i.runs == EACH_INSTRUMENT for i in book.instruments)
    # Warm: every read is served.
    assert sum(b.total() for b in books) == sum(n * (n % 7 + 1) for n in range(10_000))
    assert all(i.report() and i.scaled(3) for b in books for i in b.instruments)
    assert RUNS == {}


def test_what_comes_back_is_the_store_a_local_computation_makes_and_follows_changes_as_it(returned):
    books = returned[0]
    local = [warm_book(b) for b in make_books()]
    assert [stores(b) for b in books] == [stores(b) for b in local]
    # A change reaches exactly what was computed from it: through the recorded edge (value), the
    # declared one (scaled), the discovered ones (report) and the edge to the book (total).
    for book in (books[3], local[3]):
        book.instruments[5].update_cached_value("spot", 100.0)
    changed = books[3].instruments[5].validation_state
    assert changed == {"spot": "valid", "value": "invalid", ("scaled", (("k", 3), ("m", 2))): "invalid",
                       "report": "invalid"}
    assert books[3].validation_state == {"total": "invalid"}
    assert stores(books[3]) == stores(local[3])
    untouched = [b for k, b in enumerate(books) if k != 3] + [i for k, i in enumerate(books[3].instruments) if k != 5]
    assert all(set(o.validation_state.values()) == {"valid"} for o in untouched)
    RUNS.clear()
    assert books[3].total() == local[3].total()
    assert RUNS == {"total": 2, "value": 2}  # once for each of the two books


def test_a_bound_cached_method_submitted_is_served_on_a_worker(returned, counted):
    client = counted
    book = returned[0][7]
    expected = [i.get_cached_value("report") for i in book.instruments[:10]]
    assert client.gather([client.submit(i.report) for i in book.instruments[:10]]) == expected
    assert client.submit(book.total).result() == book.get_cached_value("total")
    assert runs_on_workers(client) == {} and RUNS == {}  # the instances arrived warm
    # A cold instance: the worker computes what the call needs, once; the one here stays cold.
    cold = Instrument(12)
    assert client.submit(cold.report).result() == "72.0 at 6.0"
    assert runs_on_workers(client) == {"report": 1, "value": 1, "spot": 1}
    assert cold.validation_state == {} and RUNS == {}


def test_a_scattered_instance_travels_once_and_serves_every_task(returned, counted):
    client = counted
    book = returned[0][11]
    [future] = client.scatter([book], broadcast=True)
    reports = client.gather(client.map(report_of, [future] * PER_BOOK, range(PER_BOOK)))
    assert reports == [i.get_cached_value("report") for i in book.instruments]
    assert runs_on_workers(client) == {} and RUNS == {}


def report_of(book, k):
    return book.instruments[k].report()


def test_an_actor_serves_its_cached_methods_from_its_worker(counted):
    actor = counted.submit(Instrument, 6, actor=True).result()
    assert actor.report().result() == actor.report().result() == "42.0 at 7.0"
    assert actor.counts().result() == {"spot": 1, "value": 1, "report": 1}
    actor.update_cached_value("spot", 2.0).result()
    assert actor.validation_state == {"spot": "valid", "value": "invalid", "report": "invalid"}
    assert actor.report().result() == "12.0 at 2.0"
    assert actor.counts().result() == {"spot": 1, "value": 2, "report": 2}
    assert RUNS == {}


def test_a_value_that_does_not_travel_stays_on_the_worker(client):
    located = client.submit(warm_located, Located()).result()
    workers = set(client.run(os.getpid).values())
    # Computed on a worker: its process id stayed there, and what was computed from it is invalid.
    assert located.validation_state == {"where": "invalid"}
    assert located.where() == f"computed in {os.getpid()}" and os.getpid() not in workers


def warm_located(located):
    assert located.where() == f"computed in {os.getpid()}"
    return located


class Doubler(CorvaneBase):
    """An instance whose attributes a call leaves as they are: only its cache changes."""

    def __init__(self, n):
        self.n = n

    @corvaned()
    def doubled(self):
        return 2 * self.n


class NamedDoubler(Doubler):
    def __dask_tokenize__(self):
        return (Doubler.__qualname__, self.n)


def test_tokens_change_as_a_cache_warms_unless_the_class_says_otherwise():
    # pure=True names a task by a token of its arguments, and the token of an instance is that of
    # its pickle, cache included; a __dask_tokenize__ of the class's own keeps it.
    tokenize = dask.base.tokenize
    for cls, kept in ((Doubler, False), (NamedDoubler, True)):
        inst = cls(3)
        cold = tokenize(inst)
        assert tokenize(inst) == cold  # deterministic: the same pickle twice
        inst.doubled()
        assert (tokenize(inst) == cold) is kept, cls
        assert tokenize(inst) == tokenize(pickle.loads(pickle.dumps(inst))), cls


MAIN_SCRIPT = r"""
"Run as __main__: a class of its own, shipped by value to workers that have no source for it."
import sys
from collections import Counter

import distributed

from corvane import CorvaneBase, automagically_corvaned, corvaned


def ran(obj, name):
    # Counted in the __main__ module of whichever process runs the body. A counter named as a
    # global would not do: the functions cloudpickle rebuilds have globals of their own, and it
    # sets those it brings back onto this very class.
    vars(sys.modules["__main__"]).setdefault("RUNS", Counter())[name] += 1
    obj.runs[name] += 1


def runs():
    return dict(vars(sys.modules["__main__"]).get("RUNS", {}))


class Local(CorvaneBase):
    def __init__(self, n):
        self.n = n
        self.runs = Counter()

    @corvaned()
    def base(self):
        ran(self, "base")
        return self.n

    @corvaned(track_runtime_dependencies=True)
    def doubled(self):
        ran(self, "doubled")
        return 2 * self.base()

    @corvaned(dependencies=["base"])
    def plus(self, k):
        ran(self, "plus")
        return self.base() + k

    @automagically_corvaned()
    def label(self):
        ran(self, "label")
        return f"{self.doubled()}/{self.base()}"


def warm(obj):
    obj.plus(1)
    obj.label()
    return obj


def served(obj):
    before = dict(obj.runs)
    return obj.label(), dict(obj.runs) == before


def knows_local():
    return hasattr(sys.modules["__main__"], "Local")


def on_workers(client):
    total = Counter()
    for counts in client.run(runs).values():
        total.update(counts)
    return total


EACH = {"base": 1, "plus": 1, "doubled": 1, "label": 1}
with distributed.Client(sys.argv[1]) as client:
    assert not any(client.run(knows_local).values()), "a worker knows the class by name"
    before = on_workers(client)
    out = client.gather(client.map(warm, [Local(n) for n in range(40)]))
    assert runs() == {}, runs()
    assert on_workers(client) - before == {name: 40 for name in EACH}
    for n, obj in enumerate(out):
        assert type(obj) is Local
        assert obj.runs == EACH, obj.runs
        assert obj.cached_values == {"base": n, ("plus", (("k", 1),)): n + 1, "doubled": 2 * n,
                                     "label": f"{2 * n}/{n}"}, obj.cached_values
    assert client.submit(out[5].label).result() == "10/5"
    assert client.submit(served, out[6]).result() == ("12/6", True)
    assert runs() == {} and on_workers(client) - before == {name: 40 for name in EACH}
    out[3].update_cached_value("base", 10)
    assert out[3].validation_state == {"base": "valid", ("plus", (("k", 1),)): "invalid",
                                       "doubled": "invalid", "label": "invalid"}
    assert out[3].label() == "20/10" and runs() == {"doubled": 1, "label": 1}, runs()
print("shipped")
"""


def test_a_class_defined_in_main_travels_by_value(client, tmp_path):
    script = tmp_path / "ship.py"
    script.write_text(MAIN_SCRIPT, encoding="utf-8")
    address = client.scheduler_info()["address"]
    proc = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", str(script), address],
        env=child_env(str(Path(__file__).resolve().parent)), capture_output=True, text=True, timeout=120,
        cwd=tmp_path,
    )
    assert proc.returncode == 0 and proc.stdout.strip() == "shipped", proc.stderr
